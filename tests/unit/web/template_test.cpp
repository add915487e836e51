// The template engine's directive language.

#include "web/template.h"

#include "core/catalogue.h"
#include "param_catalogue.h"
#include "tests/unit/core/param_guard.h"
#include "web/http.h"
#include "web_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Renders the template through a TemplateReader bound to the connection's variables into a zeroed
// buffer of the given size, and returns only the count of bytes that renderPage reports.
std::string render(HttpConnection &c, const std::string &text, size_t size = 64 * 1024) {
    std::vector<char> page(size);
    TemplateReader reader(c, text.data(), text.size());
    int n = reader.renderPage(page.data(), page.size(), false);
    return std::string(page.data(), static_cast<size_t>(n));
}

// Each test gets a new connection with the same variables, so what one case sets never reaches
// another test.
class TemplateTest : public ::testing::Test {
protected:
    void SetUp() override {
        c = std::make_unique<HttpConnection>(nullptr);
        c->exiting = true;
        c->setVar("Var", "val");
        c->setVar("HeadInfo", "first");
        // The second setting does not replace the first: the table expects {HeadInfo} to give
        // "first".
        c->setVar("HeadInfo", "second");
        c->setVar("Upper", "ABC");
        c->setVar("Num", "6");
        // The counts read by loops named rows and none: {[rows+1]{Row}|} runs twice and picks Row1
        // and Row2, while {[none]...} runs zero times.
        c->setVar("rows#", "2");
        c->setVar("none#", "0");
        c->setVar("Row1", "one");
        c->setVar("Row2", "two");
    }
    // Unbinds any catalogue a test gave this thread, so a later test on the same thread renders
    // untranslated text.
    void TearDown() override { clearThreadLanguage(); }
    WebSite site;
    ParamGuard params{p_sessKeys, p_sessKeyTimeout, p_admin_pwd, p_language};
    std::unique_ptr<HttpConnection> c;
};

TEST_F(TemplateTest, DirectiveTable) {
    // Worked cases with Num = 6: {Num%3?div|no} gives "div" and {Num%4?div|no} gives "no". In
    // {[3]...}, {#} counts 1 to 3, {$_} counts 0 to 2, and {$_2} pads it to two digits. {[2+1]{$_}
    // } runs twice from 1.
    struct Case {
        const char *text;
        const char *expected;
    } cases[] = {
        {"plain <b>text</b>", "plain <b>text</b>"},
        {"[{Var}]", "[val]"},
        {"{HeadInfo}", "first"},
        {"[{Unknown}][{unknown}][{?Unknown}]", "[][][]"},
        {"{[3]{#},{$_},{$_2};}", "1,0,00;2,1,01;3,2,02;"},
        {"{[2+1]{$_} }", "1 2 "},
        {"{[2-1]<{$_}>}", "<0><0>"},
        {"{[rows+1]{Row}|}", "one|two|"},
        {"{[none]never}after", "after"},
        {"{[3]{~?o|e}}", "eoe"},
        {"{[2]{$_+10},}", "10,11,"},
        {"{Var?yes|no}{Empty?yes|no}", "yesno"},
        {"{Upper=abc?eq|ne}{Upper!abc?ne|eq}", "eqeq"},
        {"{Num<7?lt|ge}{Num>7?gt|le}", "ltle"},
        {"{Num%3?div|no}{Num%4?div|no}", "divno"},
        {"{Num&1?even|odd}", "even"},
        {"{Num=#?one|other}", "other"},
        {"{[2]{Num={#}?hit|miss}}", "missmiss"},
        {"{Var={Var}?same|diff}", "same"},
        {"a { b } c {\nd}", "a { b } c {\nd}"},
        {"<script >{Var}</script>{Var}", "<script >{Var}</script>val"},
        {"\\{Var} \\\\", "{Var} \\"},
        {"ML(\"Device\") Ml(\"Device\") M x MLx", "\"Device\" Device M x MLx"},
        {"{Var?only-then}rest", "only-thenrest"},
        {"{YESsessKeys?on|off}{NOsessKeys?on|off}", "offon"},
        {"{NOXsessKeys}", "checked=\"checked\""},
        {"{sessKeyTimeout}", "10"},
        {"{-language}:{[2]{-language},}", "English:English,Deutsch,"},
        {"{lang}", ""},
        {"{.inc/part.html}|{.missing.html}|{.../x}", "[part val]||"},
        {"{{Var}}", ""},
        {"{Row-2}", "one"},
        {"unterminated {Var", "unterminated "},
    };
    // Included with the connection's variables, so {.inc/part.html} gives "[part val]". The
    // missing file and the name with leading dots both give nothing.
    site.dir.put("inc/part.html", "[part {Var}]");
    // Sets the parameter that the {sessKeyTimeout} case expects to read back as "10".
    p_sessKeyTimeout->setText("10", -1);
    for (const Case &k : cases)
        EXPECT_EQ(render(*c, k.text), k.expected) << k.text;
}

// Builds the German fixture catalogue with msgfmt and binds it to this thread. ML( keeps the
// quotes, Ml( drops them, and a message the catalogue lacks stays as written. Binding null goes
// back to the source text.
TEST_F(TemplateTest, TranslationFollowsTheThreadsLanguage) {
    std::string mo = site.dir.path() + "/de.mo";
    ASSERT_EQ(std::system(("msgfmt -o '" + mo + "' '" QMR_FIXTURES "/locale/de/LC_MESSAGES/qmr.po'").c_str()),
              0);
    MessageCatalogue catalogue;
    ASSERT_TRUE(catalogue.load(mo));
    setThreadLanguage(&catalogue);
    EXPECT_EQ(render(*c, "ML(\"Access denied\") Ml(\"Access denied\") Ml(\"Unknown\")"),
              "\"Zugriff verweigert\" Zugriff verweigert Unknown");
    setThreadLanguage(nullptr);
    EXPECT_EQ(render(*c, "Ml(\"Access denied\")"), "Access denied");
}

// With session keys on and an admin password, level 2 gets the maintenance and security links
// blanked with class "noref" and keeps the start page. Level 4 keeps all three. {lang} is empty
// here, and {$_} outside a loop gives 0.
TEST_F(TemplateTest, LinksAboveTheUsersLevelAreDisabled) {
    const char *page =
        "<a href=\"/maintenance/restart_{lang}.html\">R</a><a href=\"/start_{lang}.html\">S</a>"
        "<a href=\"/security/usbport{$_}_{lang}.html\">P</a>";
    p_sessKeys->setText("on", -1);
    p_admin_pwd->setText("admin-password", -1);
    c->userLevel = 2;
    EXPECT_EQ(render(*c, page), "<a class=\"noref\" href=\"\">R</a><a href=\"/start_.html\">S</a>"
                                "<a class=\"noref\" href=\"\">P</a>");
    c->userLevel = 4;
    EXPECT_EQ(render(*c, page), "<a href=\"/maintenance/restart_.html\">R</a><a href=\"/start_.html\">S</a>"
                                "<a href=\"/security/usbport0_.html\">P</a>");
}

TEST_F(TemplateTest, OverrunStopsInsideThePageBuffer) {
    // 100000 copies of ten bytes would be a million bytes. The output stops below the 4096-byte
    // buffer and carries the overrun marker.
    std::string out = render(*c, "{[100000]0123456789}", 4096);
    EXPECT_LE(out.size(), 4095u);
    EXPECT_NE(out.find("ERROR BUFFER OVERRUN?!"), std::string::npos);
    // A directive that expands far beyond the margin still stays inside.
    std::string big(3000, 'x');
    // A single directive of 3000 bytes repeated ten times, larger than any margin the writer keeps
    // before the end of the buffer.
    c->setVar("Big", big.c_str());
    out = render(*c, "{[10]{_Big}}", 4096);
    EXPECT_LE(out.size(), 4095u);
    EXPECT_NE(out.find("ERROR BUFFER OVERRUN?!"), std::string::npos);
}

// Three nested loops of 100000 make 10^15 empty passes, and a file that includes itself twice
// doubles at each level. Both are expected to end with no output at all, not even the trailing
// character.
TEST_F(TemplateTest, RunawayTemplatesEnd) {
    // Nested loops that write nothing, and a template that includes itself twice.
    EXPECT_EQ(render(*c, "{[100000]{[100000]{[100000]}}}x"), "");
    site.dir.put("self.html", "{.self.html}{.self.html}");
    EXPECT_EQ(render(*c, "{.self.html}y"), "");
}

TEST_F(TemplateTest, VariablesAreEscapedWhereTheyComeFromOutside) {
    // <, >, " and & are escaped in values set with setVarEscaped and in parameter values alike.
    c->setVarEscaped("Host", "<b>\"x\"&");
    EXPECT_EQ(render(*c, "{Host}"), "&lt;b&gt;&quot;x&quot;&amp;");
    ParamGuard g;
    g.set(p_sys_name, "<script>");
    EXPECT_EQ(render(*c, "{sys_name}"), "&lt;script&gt;");
    // A line feed in a value set with the flag becomes a line break.
    c->setVar("Lines", "a\nb", 0, true);
    EXPECT_EQ(render(*c, "{Lines}"), "a<br>\nb");
}

// A delay of 10 with target /start.html, host "device" and language de gives http and
// "start_de.html". A delay of -3 gives "3" in the tag and switches the URL to https.
TEST_F(TemplateTest, RefreshElement) {
    c->refreshTarget = "/start.html";
    c->refreshDelay = 10;
    c->haveHost = true;
    c->host = "device";
    std::snprintf(c->lang, sizeof c->lang, "de");
    EXPECT_EQ(render(*c, "{MetaAutoRefresh}"),
              "<meta http-equiv=\"refresh\" content=\"10; url=http://device/start_de.html\"/>\n");
    c->refreshDelay = -3;
    c->refreshTarget = "/maintenance/restart.cgi";
    EXPECT_EQ(
        render(*c, "{MetaAutoRefresh}"),
        "<meta http-equiv=\"refresh\" content=\"3; url=https://device/maintenance/restart_de.cgi\"/>\n");
}

} // namespace

TEST_F(TemplateTest, IncludedFilesAreReadAgainWhenTheyChange) {
    std::string path = site.dir.templates() + "/inc/part.html";
    // Sets both the access and modification times to mtime, so the test decides what time the
    // include cache sees.
    auto write = [&](const char *text, time_t mtime) {
        site.dir.put("inc/part.html", text);
        timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    // Lies 100 s back, so the time of a later plain put never equals it.
    time_t past = std::time(nullptr) - 100;
    write("one", past);
    EXPECT_EQ(render(*c, "[{.inc/part.html}]"), "[one]");
    EXPECT_EQ(render(*c, "[{.inc/part.html}]"), "[one]");
    // The same size, a later time: the new text.
    write("two", past + 1);
    EXPECT_EQ(render(*c, "[{.inc/part.html}]"), "[two]");
    // Rewritten twice within one second, the same size and time: the last text.
    site.dir.put("inc/part.html", "abc");
    EXPECT_EQ(render(*c, "[{.inc/part.html}]"), "[abc]");
    site.dir.put("inc/part.html", "xyz");
    EXPECT_EQ(render(*c, "[{.inc/part.html}]"), "[xyz]");
    // Gone: nothing, as before.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(render(*c, "[{.inc/part.html}]"), "[]");
}

// Four threads, each with its own connection, render the shared include while this thread replaces
// the file 200 times. Any output other than the two whole texts is counted as bad.
TEST_F(TemplateTest, IncludesAreSharedSafelyBetweenConnectionTasks) {
    // Connection tasks render at once while the file is replaced: each render gives one
    // whole text, never a mixture or a freed one.
    site.dir.put("inc/shared.html", std::string(3000, 'a'));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> tasks;
    for (int t = 0; t < 4; t++)
        tasks.emplace_back([&] {
            HttpConnection own(nullptr);
            own.exiting = true;
            while (!stop.load()) {
                std::string out = render(own, "{.inc/shared.html}");
                if (out != std::string(3000, 'a') && out != std::string(2000, 'b')) bad++;
            }
        });
    // Each text is written under a new name and then renamed over the path, so the path always
    // names one complete file: 2000 'b' on even rounds and 3000 'a' on odd ones.
    for (int i = 0; i < 200; i++) {
        std::string path = site.dir.templates() + "/inc/shared.html";
        std::string next = path + ".new";
        {
            std::ofstream f(next, std::ios::binary);
            f << (i % 2 == 0 ? std::string(2000, 'b') : std::string(3000, 'a'));
        }
        ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
    }
    stop = true;
    for (std::thread &t : tasks)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}
