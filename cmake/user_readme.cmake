# The README that the package puts in /usr/share/doc/vorlaken: README.md's
# opening paragraph and its "Using it" section (the usage and the examples,
# as the project's README has them), without what only the source tree has
# (building, scripts/, the tests) or what only the Windows and DOS zip
# holds, and a pointer to the man page.
#
#   cmake -DIN=README.md -DOUT=README.md -P user_readme.cmake

file(READ ${IN} text)

string(FIND "${text}" "\n## " intro_end)
string(FIND "${text}" "\n## Using it\n" using_start)
string(FIND "${text}" "\n## Developing\n" using_end)
if(intro_end LESS 0 OR using_start LESS 0 OR using_end LESS using_start)
    message(FATAL_ERROR "${IN}: no \"## Using it\" section before \"## Developing\"")
endif()
string(SUBSTRING "${text}" 0 ${intro_end} intro)
math(EXPR using_length "${using_end} - ${using_start}")
string(SUBSTRING "${text}" ${using_start} ${using_length} using)

# The paragraph on the Windows and DOS programs, which are not in this
# package, runs from its bold heading to the next blank line.
string(REGEX REPLACE "\n\\*\\*Windows and DOS\\.\\*\\*[^\n]*(\n[^\n]+)*\n" "" using "${using}")

file(WRITE ${OUT} "${intro}${using}\n## More

`man vorlaken` describes every option, the targets, the JSON output of
`--info --json` and the exit status. The sample application used above is
`/usr/share/doc/vorlaken/examples/SAMPLE.QVB`.
")
