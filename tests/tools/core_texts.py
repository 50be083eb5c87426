"""The core's texts that the POSIX build starts in lower case, and the way
back to the core's own wording, which the Windows and DOS builds print.
Shared by the tests that compare those builds with the POSIX build."""

# Texts of the core that the builds' tests compare, whose words the POSIX
# build keeps but starts in lower case.
CORE_TEXTS = ("The boot image that sector 0 loads is gone; ", "The old boot image files go first: ",
              "Not enough space on target drive: ")


def core_wording(line):
    """A POSIX line with the core's text in it as the core words it."""
    for lead in ("vorlaken: warning: ", "vorlaken: "):
        if line.startswith(lead):
            text = line[len(lead):]
            if any(text.startswith(t[0].lower() + t[1:]) for t in CORE_TEXTS):
                return lead + text[0].upper() + text[1:]
            return line
    return line
