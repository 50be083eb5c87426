// The POSIX wording of the core's messages: each text must read the very
// arguments the core passes for its key, or a message would print garbage
// or read past them.
#include "cli/texts_posix.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The argument types a printf format reads, in argument order: one entry
// per argument, its length modifier and a letter for its kind ('i' for
// d/i/c, 'u' for o/u/x/X, 's', 'p', 'f'), or "" for a hole. Positional
// ("%2$s") and plain conversions may not be mixed; *error says why a
// format is unusable.
std::vector<std::string> arguments(const char* format, std::string* error) {
    std::vector<std::string> args;
    int plain = 0, positional = 0;
    auto place = [&](size_t index, const std::string& type) {
        if (args.size() <= index) args.resize(index + 1);
        if (!args[index].empty() && args[index] != type) *error = "argument read as two types";
        args[index] = type;
    };
    for (const char* p = format; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        size_t index = args.size();
        const char* digits = p;
        while (isdigit(static_cast<unsigned char>(*p))) ++p;
        if (*p == '$' && p > digits) {
            index = size_t(atoi(digits)) - 1;
            ++positional;
            ++p;
        } else {
            p = digits;
            ++plain;
        }
        while (*p && strchr("-+ #0'", *p)) ++p;
        if (*p == '*') {
            *error = "a width from the arguments";
            ++p;
        }
        while (isdigit(static_cast<unsigned char>(*p))) ++p;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                *error = "a precision from the arguments";
                ++p;
            }
            while (isdigit(static_cast<unsigned char>(*p))) ++p;
        }
        std::string length;
        while (*p && strchr("hlLqjzt", *p)) length += *p++;
        char kind;
        switch (*p) {
        case 'd': case 'i': case 'c': kind = 'i'; break;
        case 'o': case 'u': case 'x': case 'X': kind = 'u'; break;
        case 's': kind = 's'; break;
        case 'p': kind = 'p'; break;
        case 'e': case 'f': case 'g': case 'E': case 'F': case 'G': kind = 'f'; break;
        default: *error = std::string("unknown conversion at: ") + p; return args;
        }
        place(index, length + kind);
    }
    if (plain && positional) *error = "positional and plain conversions mixed";
    for (const std::string& a : args)
        if (a.empty()) *error = "an argument that no conversion reads";
    return args;
}

// The string literals of a C++ source, adjacent ones joined as the
// compiler joins them, with the escapes the core's texts use resolved.
std::vector<std::string> string_literals(const std::string& source) {
    std::vector<std::string> found;
    size_t i = 0, n = source.size();
    auto read_literal = [&](std::string* out) {
        for (++i; i < n && source[i] != '"'; ++i) {
            char c = source[i];
            if (c == '\\' && i + 1 < n) {
                c = source[++i];
                if (c == 'n') c = '\n';
                else if (c == 't') c = '\t';
            }
            *out += c;
        }
        ++i;  // the closing quote
    };
    while (i < n) {
        if (source.compare(i, 2, "//") == 0) {
            i = source.find('\n', i);
            if (i == std::string::npos) break;
        } else if (source.compare(i, 2, "/*") == 0) {
            i = source.find("*/", i);
            if (i == std::string::npos) break;
            i += 2;
        } else if (source[i] == '\'') {
            for (++i; i < n && source[i] != '\''; ++i)
                if (source[i] == '\\') ++i;
            ++i;
        } else if (source[i] == '"') {
            std::string text;
            for (;;) {
                read_literal(&text);
                size_t next = i;
                while (next < n && isspace(static_cast<unsigned char>(source[next]))) ++next;
                if (next >= n || source[next] != '"') break;
                i = next;
            }
            found.push_back(text);
        } else {
            ++i;
        }
    }
    return found;
}

TEST(PosixTexts, EachReadsTheArgumentsOfItsCoreText) {
    for (size_t i = 0; i < posix_text_count; ++i) {
        const PosixText& t = posix_texts[i];
        SCOPED_TRACE(t.core);
        std::string core_error, posix_error;
        std::vector<std::string> core = arguments(t.core, &core_error);
        std::vector<std::string> posix = arguments(t.posix, &posix_error);
        EXPECT_EQ(core_error, "");
        EXPECT_EQ(posix_error, "") << t.posix;
        EXPECT_EQ(core, posix) << t.posix;
        // The same line end (or none, where the core leaves the line open).
        size_t a = strlen(t.core), b = strlen(t.posix);
        EXPECT_EQ(a > 0 && t.core[a - 1] == '\n', b > 0 && t.posix[b - 1] == '\n') << t.posix;
        // The POSIX voice: lower case, unless an argument (the name) or an
        // acronym comes first.
        EXPECT_FALSE(isupper(static_cast<unsigned char>(t.posix[0])) && islower(static_cast<unsigned char>(t.posix[1])))
            << t.posix;
        EXPECT_EQ(posix_text(t.core), t.posix);
        for (size_t j = 0; j < i; ++j) EXPECT_STRNE(posix_texts[j].core, t.core) << "listed twice";
    }
}

// A core text that was reworded leaves its entry behind, and the POSIX
// build would print the core's wording unnoticed: every key must still be
// a text of the core.
TEST(PosixTexts, EveryKeyIsATextOfTheCore) {
    namespace fs = std::filesystem;
    const fs::path root = VORLAKEN_SOURCE_DIR;
    std::vector<fs::path> sources = {root / "src" / "cli" / "result.cpp"};
    for (const char* dir : {"install", "fat"})
        for (const fs::directory_entry& e : fs::directory_iterator(root / "src" / dir))
            if (e.path().extension() == ".cpp") sources.push_back(e.path());
    std::set<std::string> texts;
    for (const fs::path& p : sources) {
        std::ifstream in(p);
        ASSERT_TRUE(in) << p;
        std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const std::string& t : string_literals(source)) texts.insert(t);
    }
    ASSERT_TRUE(texts.count("Application file truncated\n")) << "the sources were not read";
    for (size_t i = 0; i < posix_text_count; ++i)
        EXPECT_TRUE(texts.count(posix_texts[i].core)) << "no longer a text of the core: " << posix_texts[i].core;
}

// The checker itself: the faults it is there to catch.
TEST(PosixTexts, CheckerTellsArgumentListsApart) {
    struct Case {
        const char* format;
        std::vector<std::string> args;
        bool usable;
    } cases[] = {
        {"%s: %lu KB, %d%%\n", {"s", "lu", "i"}, true},
        {"%2$s: %1$lu KB\n", {"lu", "s"}, true},
        {"%1$s and again %1$s\n", {"s"}, true},
        {"%2$s only\n", {"", "s"}, false},     // the first argument is never read
        {"%1$s and %s\n", {"s", "s"}, false},  // mixed
        {"%*d\n", {"i"}, false},               // width from the arguments
        {"%1$s then %1$d\n", {"i"}, false},    // one argument, two types
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        std::string error;
        EXPECT_EQ(arguments(c.format, &error), c.args);
        EXPECT_EQ(error.empty(), c.usable) << error;
    }
    EXPECT_EQ(posix_text("no such core text"), nullptr);
    // Literals joined across lines, escapes resolved, comments and
    // character literals skipped.
    EXPECT_EQ(string_literals("say(x, \"a %c:\\\\ \"\n   \"b\\n\"); // \"c\"\nchar q = '\"'; /* \"d\" */ \"e\""),
              (std::vector<std::string>{"a %c:\\ b\n", "e"}));
}

}  // namespace
