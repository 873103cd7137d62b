// The program path as a desktop entry's Exec argument: the quoting and string escapes
// of the desktop entry format, and the paths an entry can't carry. The files themselves
// are read back by the desktop's own tools in the end-to-end tests.
#include <gtest/gtest.h>

#include <string>

#include "shell/shell_impl.h"

namespace {

struct Case {
    const char *arg;
    const char *written;  // nullptr: refused
};

TEST(DesktopExecArgument, QuotesAndEscapesWhatTheFormatReserves) {
    const Case cases[] = {
        {"/usr/bin/sumlark", "\"/usr/bin/sumlark\""},
        {"/opt/Program Files/sumlark", "\"/opt/Program Files/sumlark\""},
        // Inside quotes " ` $ \ take a backslash, and the string escape doubles each one.
        {"/a\"b", "\"/a\\\\\"b\""},
        {"/a`b", "\"/a\\\\`b\""},
        {"/a$HOME", "\"/a\\\\$HOME\""},
        {"/a\\b", "\"/a\\\\\\\\b\""},
        {"/100%/x", "\"/100%%/x\""},
        {"/it's;&|<>*?#()~", "\"/it's;&|<>*?#()~\""},
        {"/caf\xC3\xA9/\xF0\x9F\x8E\xB5", "\"/caf\xC3\xA9/\xF0\x9F\x8E\xB5\""},
        {"", "\"\""},
        // Not UTF-8, or a control character: an entry can't hold it.
        {"/caf\xE9", nullptr},
        {"/\xC0\xAF", nullptr},          // an overlong "/"
        {"/\xED\xA0\x80", nullptr},      // a surrogate
        {"/\xF4\x90\x80\x80", nullptr},  // past U+10FFFF
        {"/\xE2\x82", nullptr},          // cut short
        {"/a\nb", nullptr},
        {"/a\tb", nullptr},
        {"/a\x7F", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        char out[200];
        int result = desktop_exec_argument(c.arg, out, sizeof out);
        if (c.written) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(std::string(out), c.written);
        } else {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(std::string(out), "");
        }
    }
}

TEST(DesktopExecArgument, RefusesWhatDoesNotFitWhole) {
    char out[9];
    EXPECT_EQ(desktop_exec_argument("/abcde", out, sizeof out), 0);  // 8 bytes and the end
    EXPECT_EQ(std::string(out), "\"/abcde\"");
    EXPECT_EQ(desktop_exec_argument("/abcdef", out, sizeof out), 1);
    EXPECT_EQ(std::string(out), "");
    EXPECT_EQ(desktop_exec_argument("/a\\b", out, sizeof out), 1);  // the escapes count
}

}  // namespace
