// The parameter table: look-ups, product filtering, applying changes with their side
// effects, and the parameter file (format, reading, atomic saving, uploads, reset).

#include "core/monilog.h"
#include "core/ptable.h"
#include "core/ptable_hooks.h"
#include "core/sysinfo.h"

#include "param_catalogue.h"

#include <gtest/gtest.h>

#include <openssl/provider.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Lower and upper bounds handed to parameters: for IntParam they bound the value, so dailyrestart
// rejects 25 against {0, 24}; for StringParam the second entry is the longest accepted text, so a
// 100-character admin_name fails against {0, 64}.
const int32_t rangeBool[2] = {0, 1};
const int32_t range0to24[2] = {0, 24};
const int32_t rangeText64[2] = {0, 64};
const int32_t rangeText8to64[2] = {8, 64};
const int32_t rangeText1024[2] = {0, 1024};
const int32_t range1to4[2] = {1, 4};

// The first text of each option is the keyword that setFromText accepts and the saved file shows,
// as in "zqn_ppwr_2 = off"; the other texts are not read by these tests.
P3Option powerOptions[] = {{"on", "on", ""}, {"off", "off", ""}, {"fail", "fail", ""}};
P3Option relayOptions[] = {
    {"fix", "user-defined", ""}, {"eve", "event-related", ""}, {"stat", "status-related", ""}};
P3Option eventOptions[] = {{"off", "---", ""}, {"netoff", "interrupted", ""}, {"neton", "established", ""}};

// A temporary directory, removed with everything in it.
class TempDir {
public:
    // mkdtemp rewrites the six X characters in place, so the pattern must be a writable array
    // rather than a string literal.
    TempDir() {
        char pattern[] = "/tmp/qmr_ptable_XXXXXX";
        path_ = mkdtemp(pattern);
    }
    // The error_code overload of remove_all reports failure through ec instead of throwing, so a
    // destructor never throws here.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Only joins texts and creates nothing, so a test must create a directory such as dir /
    // "slot1" itself when it needs one.
    std::string operator/(const char *name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Returns the whole file as bytes; a file that cannot be opened gives an empty string, which the
// concurrent save test counts as a torn read.
std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Binary mode with truncation writes the bytes exactly as given, so tests can place CR characters
// and random bytes in a parameter file.
void writeText(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The 1100-byte buffer is larger than the longest text range used here (1024), and a null
// parameter gives "", so tests can compare values of parameters that find did not return.
std::string textOf(Param *p) {
    char buffer[1100] = "";
    if (p != nullptr) p->toText(buffer, sizeof buffer, false);
    return buffer;
}

// A small table made by hand: the parameters sorted by name, deleted at the end.
class HandTable {
public:
    // strcmp orders by byte value, so an upper-case name such as "Trapto_7" sorts before every
    // lower-case one; the table is built on the vector's storage, so items_ must not grow or
    // shrink after this.
    explicit HandTable(std::vector<Param *> params) : items_(std::move(params)) {
        std::sort(items_.begin(), items_.end(),
                  [](Param *a, Param *b) { return std::strcmp(a->name(), b->name()) < 0; });
        table_ = std::make_unique<Ptable>(items_.data(), static_cast<int>(items_.size()));
    }
    // The parameters are deleted through destroyAll only; HandTable itself never deletes them.
    ~HandTable() { table_->destroyAll(); }
    Ptable &table() { return *table_; }
    Ptable *operator->() { return table_.get(); }
    // Any parameter of that name, absent or not.
    template <class T = Param> T *get(const char *name) {
        // A linear search over all items instead of the table's find, because find skips absent
        // parameters; dynamic_cast gives null when the parameter is not of type T.
        for (Param *p : items_)
            if (p != nullptr && std::strcmp(p->name(), name) == 0) return dynamic_cast<T *>(p);
        return nullptr;
    }

private:
    std::vector<Param *> items_;
    std::unique_ptr<Ptable> table_;
};

// The calls the table made through its hooks, one text each.
std::vector<std::string> calls;
// Values the hooks below return; a test sets them to steer what the table sees of the storage
// slot, the display, the power fault, the wired carrier and the notification task's answer.
int slotState = -1;
bool displayThere = false;
uint32_t powerFault = 0;
int carrier = -1;
int notifyAnswer = 1;
// The descriptor last handed to notifyAddEvent, kept so a test can read the file copy behind it or
// check that it was closed.
int notifiedFd = -1;

// The printf format attribute lets the compiler check each record call's arguments against its
// format text.
void record(const char *format, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf truncates at 127 characters plus the terminator; every text recorded here is far
// shorter.
void record(const char *format, ...) {
    char line[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    calls.push_back(line);
}

// Run from every fixture's SetUp: the record and the steering values are reset, and the whole hook
// set is replaced by a default PtableHooks before each hook is assigned, so nothing set by an
// earlier test survives.
void installHooks() {
    calls.clear();
    slotState = -1;
    displayThere = false;
    powerFault = 0;
    carrier = -1;
    notifyAnswer = 1;
    notifiedFd = -1;
    PtableHooks &h = ptableHooks();
    h = PtableHooks{};
    // Acting hooks only record their arguments as text, with bools printed as 0 or 1, so a test
    // compares against strings such as "power 1 0".
    h.setPortPower = [](int port, bool on) { record("power %d %d", port, on); };
    h.setPortLed = [](int port, int colour, int blink) { record("led %d %d %d", port, colour, blink); };
    h.setRelay = [](bool on) { record("relay %d", on); };
    h.fanControl = [](int mode) { record("fan %d", mode); };
    h.updateStatusLed = [] { record("statusled"); };
    h.displayPresent = [] { return displayThere; };
    // Records the two code characters and the flags in hex with a 0x prefix (a zero prints as
    // "0"), and always reports success.
    h.displayShow = [](char a, char b, uint32_t flags) {
        record("show %c%c %#x", a, b, flags);
        return 1;
    };
    h.displayPowerFaultState = [] { return powerFault; };
    h.wiredCarrierState = [] { return carrier; };
    h.storageSlotState = [] { return slotState; };
    // The text argument is ignored; only the fact of the call is recorded.
    h.writeDeviceInfoThrottled = [](const char *) { record("deviceinfo"); };
    h.notifyPresent = [] { return true; };
    // Keeps the descriptor in notifiedFd and returns notifyAnswer, which a test sets to 0 to make
    // the table see a refusal.
    h.notifyAddEvent = [](uint32_t bits, int value) {
        record("event %#x", bits);
        notifiedFd = value;
        return notifyAnswer;
    };
    h.notifyPostEvent = [](uint32_t bits, int value) {
        record("post %#x %d", bits, value);
        return 1;
    };
    // The force argument is recorded so a test can check which kind of start the table asked for.
    h.startSyslogng = [](int force) {
        record("syslogng %d", force);
        return 1;
    };
    h.startWebdavBackup = [] {
        record("webdav");
        return 1;
    };
    h.updateBonjourName = [] { record("bonjour"); };
}

// True when any recorded call matches the text exactly, in any position.
bool called(const std::string &what) {
    return std::find(calls.begin(), calls.end(), what) != calls.end();
}

// The monitoring lines written while the object lives.
class MoniCapture {
public:
    // Redirects the monitoring log into a fresh temporary directory; lines() later reads its
    // monitor subdirectory.
    MoniCapture() { moniLog.init(dir_.path()); }
    // Left pointing below the removed directory, where nothing can be created: later
    // lines go nowhere rather than into the appliance's log.
    ~MoniCapture() { moniLog.init(dir_ / "gone/moni"); }
    MoniCapture(const MoniCapture &) = delete;
    MoniCapture &operator=(const MoniCapture &) = delete;
    // The log is closed before the files are read; the files under monitor are joined in
    // directory_iterator order, which is unspecified, so tests only search the result with find. A
    // missing monitor directory leaves the range empty and gives "".
    std::string lines() {
        moniLog.close();
        std::string all;
        std::error_code ec;
        for (auto &entry : fs::directory_iterator(dir_ / "monitor", ec))
            all += readAll(entry.path());
        return all;
    }

private:
    TempDir dir_;
};

// The parameters the side effects and the file tests read, with catalogue flags.
std::vector<Param *> sideEffectParams() {
    // Each call allocates a fresh set that the HandTable takes over and deletes; the table sorts
    // them by name, so the order here does not matter.
    return {
        new BoolParam("monitoring", 2, rangeBool, ParamSaved, 1),
        new IntParam("moniflags", 0, nullptr, ParamSaved, 4),
        new P3List("zqn_ppwr_1", 3, powerOptions, ParamSaved | ParamPerPort | ParamFeatPower, "on"),
        new P3List("zqn_ppwr_2", 3, powerOptions, ParamSaved | ParamPerPort | ParamFeatPower, "on"),
        new P3List("zqn_ppwr_3", 3, powerOptions, ParamSaved | ParamPerPort | ParamFeatPower, "on"),
        new P3List("relay_ctrl", 3, relayOptions, ParamSaved | ParamFeatRelay, "fix"),
        new BoolParam("relay_on", 2, rangeBool, ParamSaved | ParamFeatRelay, 0),
        new IntParam("relay_eves", 0, nullptr, ParamTemporary | ParamStatus | ParamFeatRelay, 0),
        new P3List("relay_eve_net", 3, eventOptions, ParamSaved | ParamFeatRelay, "off"),
        new P3List("relay_stat_net", 3, eventOptions, ParamSaved | ParamFeatRelay, "off"),
        new BoolParam("fan_on", 2, rangeBool, ParamSaved | ParamConcealed | ParamFeatDisplay, 0),
        new StringParam("disp_def", 2, rangeText64, ParamSaved | ParamFeatDisplay, "DS"),
        new BoolParam("disp_pwr", 2, rangeBool, ParamSaved | ParamFeatDisplay, 1),
        new BoolParam("disp_lnk", 2, rangeBool, ParamSaved | ParamFeatDisplay, 1),
        new BoolParam("disp_sdc", 2, rangeBool, ParamSaved | ParamFeatDisplay, 1),
        new IntParam("security", 2, range1to4, ParamSaved, 4),
        new BoolParam("syslogng", 2, rangeBool, ParamSaved, 0),
        new BoolParam("syslogngdbg", 2, rangeBool, ParamSaved, 0),
        new StringParam("syslogng_srv", 2, rangeText64, ParamSaved, ""),
        new StringParam("bonjour_name", 2, rangeText64, ParamAtOnce, ""),
        new BoolParam("sessKeys", 2, rangeBool, ParamSaved, 0),
        new BoolParam("http_allowed", 2, rangeBool, ParamSaved, 1),
        new StringParam("admin_name", 2, rangeText64, ParamAtOnce, "Admin"),
        new StringParam("admin_pwd", 2, rangeText8to64, ParamAtOnce | ParamConcealed, ""),
        new StringParam("any_name", 2, rangeText64, ParamAtOnce, "User"),
        new IntParam("dailyrestart", 2, range0to24, ParamSaved, 24),
        new BoolParam("protection", 2, rangeBool, 0, 0),
        new IntParam("life", 0, nullptr, ParamSaved | ParamStatus, 0),
        new IntParam("button_cnt", 0, nullptr, ParamTemporary | ParamStatus, 0),
        new IntParam("sw_features", 0, nullptr, ParamTemporary | ParamStatus, 0),
        new BoolParam("autoSync", 2, rangeBool, ParamSaved | ParamFeatSlot, 1),
        new BoolParam("notibup_1", 2, rangeBool, ParamSaved | ParamFeatMail, 0),
        new BoolParam("notibup_2", 2, rangeBool, ParamSaved | ParamFeatMail, 0),
        new BoolParam("wdav_bupauto", 2, rangeBool, ParamSaved, 0),
        new BoolParam("ipvlan_on_2", 2, rangeBool, ParamAtOnce | ParamPerPort | ParamFeatAccess, 0),
        new InetParam("ip_router", 0, nullptr, 0, "0.0.0.0"),
        new StringParam("long_text", 2, rangeText1024, ParamSaved, ""),
    };
}

// Every test logs into a directory of its own, never into the appliance's log.
class PtableTest : public ::testing::Test {
protected:
    // Hooks are installed first, then the log is pointed into this fixture's own directory.
    void SetUp() override {
        installHooks();
        moniLog.init(moniDir_.path());
    }
    // Emptying the hooks leaves later tests that do not use this fixture, such as the
    // PtableFeatures ones, without the recording hooks.
    void TearDown() override {
        moniLog.init(moniDir_ / "gone/moni"); // as ~MoniCapture
        ptableHooks() = PtableHooks{};
    }

private:
    TempDir moniDir_;
};

// A suite of its own for hand-built tables; the catalogue tests use PtableCatalogue.
class PtableHand : public PtableTest {};

// ---------------------------------------------------------------------------------
// Look-ups

TEST_F(PtableHand, FindByNameAndIndex) {
    // Names of 60 and 61 characters sit on either side of the longest name find matches, as the
    // last cases expect; strdup gives copies the test frees itself.
    const std::string name60(60, 'n');
    const std::string name61(61, 'm');
    HandTable t({
        new IntParam("ip_filterNumber", 0, nullptr, ParamTemporary, 8),
        new StringParam("ip_filter_1", 0, nullptr, ParamPerPort, ""),
        new StringParam("ip_filter_3", 0, nullptr, ParamPerPort, ""),
        new StringParam("ip_filter_9", 0, nullptr, ParamPerPort, ""),
        new StringParam(strdup(name60.c_str()), 0, nullptr, 0, ""),
        new StringParam(strdup(name61.c_str()), 0, nullptr, 0, ""),
    });
    // Absent parameters stay in the item list, so t.get still returns them while find must not.
    t.get("ip_filter_9")->setAbsent(true);

    // Each case calls find with the name, its length and an index; a null found means find is
    // expected to return null.
    struct Case {
        const char *name;
        int length;
        int index;
        const char *found; // null: not found
    } cases[] = {
        {"ip_filter_", 10, 3, "ip_filter_3"},
        {"ip_filter_", 10, 0, nullptr},           // index 0 never names a parameter
        {"ip_filter_", 10, 65539, "ip_filter_3"}, // the index is taken modulo 65,536
        {"ip_filter_", 10, 2, nullptr},           // unknown
        {"ip_filter_", 10, 9, nullptr},           // absent on this product
        {"ip_filterNumber", 15, Ptable::NoIndex, "ip_filterNumber"},
        {"ip_filterNumberX", 15, Ptable::NoIndex, "ip_filterNumber"}, // only length characters count
        {"ip_filter_1", 11, Ptable::NoIndex, "ip_filter_1"},
        {"ip_filter_", 10, Ptable::NoIndex, nullptr},
        {name60.c_str(), 60, Ptable::NoIndex, name60.c_str()},
        {name61.c_str(), 61, Ptable::NoIndex, nullptr}, // over 60 characters: never found
        {"", 0, Ptable::NoIndex, nullptr},
        {"ip_filter_1", -1, Ptable::NoIndex, nullptr},
    };
    // With an index, the name looked for is the prefix followed by the decimal index: "ip_filter_"
    // with 3 gives ip_filter_3, and 65539 wraps to 65539 − 65536 = 3 as well.
    for (const Case &c : cases) {
        Param *p = t->find(c.name, c.length, c.index);
        if (c.found == nullptr) {
            EXPECT_EQ(p, nullptr) << c.name << " " << c.index;
        } else {
            ASSERT_NE(p, nullptr) << c.name << " " << c.index;
            EXPECT_STREQ(p->name(), c.found);
        }
    }
    // A null name is expected to give null even with a non-zero length and a valid index.
    EXPECT_EQ(t->find(nullptr, 3, 1), nullptr);

    // The names the table keeps must be freed by hand: the parameters do not own them.
    const char *n60 = t.get(name60.c_str())->name();
    const char *n61 = t.get(name61.c_str())->name();
    t->destroyAll();
    std::free(const_cast<char *>(n60));
    std::free(const_cast<char *>(n61));
}

// trapto_12 is internal, Trapto_7 is a status parameter with an upper-case T, and trapto_x has no
// number after the prefix.
TEST_F(PtableHand, MaxIndexAndVisibleListing) {
    HandTable t({
        new BoolParam("trapto_1", 2, rangeBool, 0, 0),
        new BoolParam("trapto_2", 2, rangeBool, 0, 0),
        new BoolParam("trapto_3", 2, rangeBool, 0, 0),
        new BoolParam("trapto_12", 2, rangeBool, ParamInternal, 0),
        new BoolParam("Trapto_7", 2, rangeBool, ParamStatus, 0),
        new BoolParam("trapto_x", 2, rangeBool, 0, 0),
    });
    // Marking trapto_3 absent removes it both from maxIndex and from the visible counts below.
    t.get("trapto_3")->setAbsent(true);
    // Case-insensitive prefix; absent and internal parameters do not count.
    EXPECT_EQ(t->maxIndex("TRAPTO_", 7), 7);
    EXPECT_EQ(t->maxIndex("nothing_", 8), 0);

    // Six parameters with trapto_3 absent give 5 with mask 0; excluding the status and internal
    // flags also drops Trapto_7 and trapto_12, leaving 3.
    EXPECT_EQ(t->countVisible(0), 5);
    EXPECT_EQ(t->countVisible(ParamStatus | ParamInternal), 3);
    std::vector<std::string> names;
    // visibleAt counts only parameters that pass the mask, in table order; the loop stops at the
    // first null, so the names come out sorted.
    for (int i = 0; Param *p = t->visibleAt(i, ParamStatus | ParamInternal); i++)
        names.push_back(p->name());
    EXPECT_EQ(names, (std::vector<std::string>{"trapto_1", "trapto_2", "trapto_x"}));
    // Negative indexes and indexes past the last visible parameter give null; with mask 0 the
    // visible indexes run from 0 to 4.
    EXPECT_EQ(t->visibleAt(-1, 0), nullptr);
    EXPECT_EQ(t->visibleAt(5, 0), nullptr);
}

// ---------------------------------------------------------------------------------
// Applying changes

TEST_F(PtableHand, ApplySummaryPerChangeClass) {
    // summary is what applyChanges returns for one changed parameter of the case's class; all four
    // share 0x80, and the other classes set 0x01, 0x03 or 0x05 on top of it.
    struct Case {
        const char *name;
        const char *value;
        unsigned summary;
        const char *logged; // the value as the log shows it (translated)
    } cases[] = {
        {"admin_name", "Operator", 0x83, "Operator"}, // applied at once
        {"dailyrestart", "3", 0x81, "3"},             // applied and saved
        {"protection", "on", 0x85, "On"},             // restart
        {"button_cnt", "5", 0x80, nullptr},           // temporary: not acted on
    };
    // A fresh table and log capture per case keep one case's changes and log lines out of the
    // next.
    for (const Case &c : cases) {
        HandTable t(sideEffectParams());
        MoniCapture moni;
        t.get(c.name)->setFromText(c.value, -1);
        EXPECT_EQ(t->applyChanges(), c.summary) << c.name;
        EXPECT_FALSE(t.get(c.name)->isChanged());
        // A second applyChanges with nothing new set must return 0, which shows the first call
        // cleared every changed mark.
        EXPECT_EQ(t->applyChanges(), 0u) << "marks are cleared";
        std::string lines = moni.lines();
        // The expected log line ends in CR LF and shows the value the way the log renders it:
        // protection set with "on" appears as "On".
        if (c.summary == 0x80)
            EXPECT_EQ(lines.find("Parameter:"), std::string::npos) << lines;
        else
            EXPECT_NE(
                lines.find("| Parameter: " + std::string(c.name) + " was changed:\"" + c.logged + "\".\r\n"),
                std::string::npos)
                << lines;
    }

    // Several classes in one batch add up; an absent parameter counts as a change only.
    HandTable t(sideEffectParams());
    t.get("dailyrestart")->setFromText("2", -1);
    t.get("protection")->setFromText("on", -1);
    // The two classes combine as a bitwise or, 0x81 | 0x85 giving 0x85, not as a sum.
    EXPECT_EQ(t->applyChanges(), 0x85u);
    // set bypasses setFromText; the absent parameter's change still gives the 0x80 summary and
    // nothing else.
    t.get("ipvlan_on_2")->setAbsent(true);
    t.get<BoolParam>("ipvlan_on_2")->set(1);
    EXPECT_EQ(t->applyChanges(), 0x80u);
}

TEST_F(PtableHand, ApplyLogsConcealedWithoutValueAndOnlyWhenAsked) {
    {
        HandTable t(sideEffectParams());
        MoniCapture moni;
        t.get("admin_pwd")->setFromText("topsecret", -1);
        t->applyChanges();
        std::string lines = moni.lines();
        // A concealed parameter is logged with the word hidden and no value, and the secret text
        // must appear nowhere in the log.
        EXPECT_NE(lines.find("Parameter: hidden parameter admin_pwd was changed.\r\n"), std::string::npos)
            << lines;
        EXPECT_EQ(lines.find("topsecret"), std::string::npos);
    }
    {
        HandTable t(sideEffectParams());
        MoniCapture moni;
        t.get<IntParam>("moniflags")->set(1); // no parameter-change category
        t.get("admin_name")->setFromText("Quiet", -1);
        t->applyChanges();
        // With moniflags at 1, no parameter change line is written at all, although admin_name
        // changed.
        EXPECT_EQ(moni.lines().find("Parameter:"), std::string::npos);
    }
}

TEST_F(PtableHand, SideEffectsOfPortPowerRelayFanAndServices) {
    struct Case {
        unsigned product; // 287 has the relay, 295 the display and fan
        const char *name;
        const char *value;
        std::vector<std::string> expected;
    } cases[] = {
        {287, "zqn_ppwr_2", "off", {"power 1 0", "led 1 0 0"}},
        {287, "zqn_ppwr_2", "fail", {"power 1 0"}}, // a failed port keeps its LED
        {287, "zqn_ppwr_1", "on", {}},              // unchanged
        {287, "relay_on", "on", {"relay 1"}},       // relay_ctrl is "fix"
        {287, "relay_ctrl", "stat", {"relay 0"}},
        {287, "relay_eve_net", "neton", {}}, // relay_ctrl is "fix"
        {287, "relay_stat_net", "neton", {}},
        {295, "relay_on", "on", {}}, // no relay on this product
        {295, "fan_on", "on", {"fan 1"}},
        {287, "fan_on", "on", {}},               // no fan on this product
        {287, "syslogng_srv", "198.18.0.9", {}}, // syslogng is off
        {287, "bonjour_name", "printer", {"bonjour"}},
        {287, "sessKeys", "on", {"statusled"}},
        {287, "http_allowed", "off", {"statusled"}},
        {287, "button_cnt", "3", {}}, // temporary: no side effects
    };
    // Product features are applied and their changes flushed with applyChanges before calls is
    // cleared, so only the case's own setting is compared.
    for (const Case &c : cases) {
        HandTable t(sideEffectParams());
        ProductParams product;
        product.productId = c.product;
        // With two USB ports, the hook's port numbers start at 0 while the parameter names start
        // at 1: zqn_ppwr_2 set to off gives "power 1 0".
        product.usbPorts = 2;
        t->applyProductFeatures(product);
        t->applyChanges();
        calls.clear();
        t.get(c.name)->setFromText(c.value, -1);
        t->applyChanges();
        // The message names the parameter, the value and the product, so a failing row can be told
        // apart.
        EXPECT_EQ(calls, c.expected) << c.name << "=" << c.value << " on " << c.product;
    }
}

TEST_F(PtableHand, RelayFollowsItsControlMode) {
    HandTable t(sideEffectParams());
    ProductParams product;
    product.productId = 287;
    product.usbPorts = 2;
    t->applyProductFeatures(product);

    // Back to "fix" while relay_on is on: the relay switches on, the event count is reset.
    t.get("relay_ctrl")->setFromText("eve", -1);
    t->applyChanges();
    t.get("relay_on")->setFromText("on", -1);
    // relay_eves is set directly so the test can see that returning to "fix" resets it to 0.
    t.get<IntParam>("relay_eves")->set(7);
    t->applyChanges();
    calls.clear();
    t.get("relay_ctrl")->setFromText("fix", -1);
    t->applyChanges();
    // Only the relay switch is expected, with no other hook called, when the mode returns to
    // "fix".
    EXPECT_EQ(calls, (std::vector<std::string>{"relay 1"}));
    EXPECT_EQ(t.get<IntParam>("relay_eves")->value(), 0);

    // Event mode: an event setting switches the relay off, a status setting does not.
    t.get("relay_ctrl")->setFromText("eve", -1);
    t->applyChanges();
    calls.clear();
    t.get("relay_eve_net")->setFromText("netoff", -1);
    t.get("relay_stat_net")->setFromText("netoff", -1);
    t->applyChanges();
    // Both settings change in one batch, yet a single "relay 0" is expected, coming from the event
    // setting.
    EXPECT_EQ(calls, (std::vector<std::string>{"relay 0"}));
}

TEST_F(PtableHand, DisplayCodesFollowTheirSettings) {
    struct Case {
        const char *name;
        const char *value;
        std::vector<std::string> expected;
    } cases[] = {
        {"disp_def", "AB", {"show AB 0"}},
        {"disp_pwr", "off", {"show E1 0x8"}},
        {"disp_lnk", "off", {"show E5 0x8"}},
        {"disp_sdc", "off", {"show E2 0x8", "show E3 0x8", "show E4 0x8"}},
    };
    for (const Case &c : cases) {
        HandTable t(sideEffectParams());
        // The display is reported present only after the table is built, and calls is cleared so
        // only the case's display calls are compared.
        displayThere = true;
        calls.clear();
        t.get(c.name)->setFromText(c.value, -1);
        t->applyChanges();
        EXPECT_EQ(calls, c.expected) << c.name;
    }

    // Switched back on, the codes come back only for a present fault.
    HandTable t(sideEffectParams());
    displayThere = true;
    for (const char *name : {"disp_pwr", "disp_lnk", "disp_sdc"})
        t.get(name)->setFromText("off", -1);
    // All three settings are switched off first, so switching them on again below is a change.
    t->applyChanges();
    powerFault = 2;
    carrier = 0x10;
    slotState = 2;
    calls.clear();
    for (const char *name : {"disp_pwr", "disp_lnk", "disp_sdc"})
        t.get(name)->setFromText("on", -1);
    t->applyChanges();
    // The calls follow the table's name order, disp_lnk, disp_pwr, disp_sdc, not the order in
    // which the settings were made.
    EXPECT_EQ(calls, (std::vector<std::string>{"show E5 0x24", "show E1 0x26", "show E3 0x24"}));

    // With these steering values no fault is reported for any of the three settings, so switching
    // them on shows no code at all.
    powerFault = 0;
    carrier = 0x11;
    slotState = 3;
    for (const char *name : {"disp_pwr", "disp_lnk", "disp_sdc"})
        t.get(name)->setFromText("off", -1);
    t->applyChanges();
    calls.clear();
    for (const char *name : {"disp_pwr", "disp_lnk", "disp_sdc"})
        t.get(name)->setFromText("on", -1);
    t->applyChanges();
    EXPECT_TRUE(calls.empty());

    // Without a display nothing is shown.
    displayThere = false;
    // disp_def shows its code with a display present, as the first case does, but not here.
    t.get("disp_def")->setFromText("XY", -1);
    t->applyChanges();
    EXPECT_TRUE(calls.empty());
}

TEST_F(PtableHand, SecurityLevelLoadsAndUnloadsTheLegacyProvider) {
    HandTable t(sideEffectParams());
    // OSSL_PROVIDER_available with a null context asks OpenSSL's default library context; after
    // level 1 the test continues only if the legacy provider is available there.
    t.get("security")->setFromText("1", -1);
    t->applyChanges();
    if (!OSSL_PROVIDER_available(nullptr, "legacy"))
        GTEST_SKIP() << "the crypto library has no legacy provider here";
    t.get("security")->setFromText("2", -1);
    t->applyChanges();
    EXPECT_FALSE(OSSL_PROVIDER_available(nullptr, "legacy"));
    t.get("security")->setFromText("3", -1);
    t->applyChanges();
    EXPECT_FALSE(OSSL_PROVIDER_available(nullptr, "legacy"));
    t.get("security")->setFromText("4", -1);
    t->applyChanges();
    EXPECT_TRUE(OSSL_PROVIDER_available(nullptr, "legacy"));
}

TEST_F(PtableHand, SyslogClientStartsOnlyWhenConfigured) {
    HandTable t(sideEffectParams());
    t.get("syslogng")->setFromText("on", -1);
    t->applyChanges();
    // syslogng being on is not enough: the client is started only once a server is set as well.
    EXPECT_TRUE(calls.empty()) << "no server yet";
    t.get("syslogng_srv")->setFromText("198.18.0.9", -1);
    t->applyChanges();
    // The start is requested with force 0, and only once.
    EXPECT_EQ(calls, (std::vector<std::string>{"syslogng 0"}));
    calls.clear();
    // With monitoring switched off, the syslog client is not started.
    t.get("monitoring")->setFromText("off", -1);
    t->applyChanges();
    EXPECT_TRUE(calls.empty()) << "monitoring is off";
}

TEST_F(PtableHand, BackupNotificationCarriesTheFileBeforeTheChanges) {
    TempDir dir;
    HandTable t(sideEffectParams());
    // The paths must be set before applyChanges can find the parameter file; the first save gives
    // the bytes that the notification copy is later compared with.
    t->setPaths(dir / "params.dat", dir / "slot1");
    ASSERT_EQ(t->save((dir / "params.dat").c_str()), 0);
    const std::string before = readAll(dir / "params.dat");

    // Off: no event.
    t.get("admin_name")->setFromText("One", -1);
    t->applyChanges();
    EXPECT_FALSE(called("event 0x40000000"));

    // On: the event gets a descriptor of a copy of the file as it stood.
    t.get("notibup_2")->setFromText("on", -1);
    t.get("admin_name")->setFromText("Two", -1);
    calls.clear();
    t->applyChanges();
    // Exactly two calls are expected: the event is added with the descriptor, then posted with -1
    // in place of it.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "event 0x40000000");
    EXPECT_EQ(calls[1], "post 0x40000000 -1");
    ASSERT_GE(notifiedFd, 0);
    std::string copy;
    char buffer[4096];
    // The descriptor's offset is not known to the test, so it rewinds before reading the copy.
    lseek(notifiedFd, 0, SEEK_SET);
    for (ssize_t n; (n = read(notifiedFd, buffer, sizeof buffer)) > 0;)
        copy.append(buffer, static_cast<size_t>(n));
    // The copy matches the bytes of the first save, although admin_name has been changed to "One"
    // and "Two" since.
    EXPECT_EQ(copy, before);
    // The test closes the descriptor itself once it has read the copy.
    close(notifiedFd);

    // Refused by the notification task: the descriptor is closed, nothing posted.
    notifyAnswer = 0;
    t.get("admin_name")->setFromText("Three", -1);
    calls.clear();
    t->applyChanges();
    EXPECT_EQ(calls, (std::vector<std::string>{"event 0x40000000"}));
    // F_GETFD failing on the number the hook received shows that the table closed that descriptor
    // after the refusal.
    EXPECT_EQ(fcntl(notifiedFd, F_GETFD), -1);

    // Only temporary changes: no event.
    notifyAnswer = 1;
    calls.clear();
    t.get("button_cnt")->setFromText("9", -1);
    t->applyChanges();
    EXPECT_TRUE(calls.empty());
}

// ---------------------------------------------------------------------------------
// The parameter file

TEST_F(PtableHand, SavedFileIsByteExact) {
    TempDir dir;
    HandTable t({
        new StringParam("admin_name", 2, rangeText64, ParamAtOnce, "Admin"),
        new StringParam("admin_pwd", 2, rangeText8to64, ParamAtOnce | ParamConcealed, ""),
        new IntParam("dailyrestart", 2, range0to24, ParamSaved, 24),
        new IntParam("button_cnt", 0, nullptr, ParamTemporary | ParamStatus, 0),
        new P3List("zqn_ppwr_1", 3, powerOptions, ParamSaved, "on"),
        new BoolParam("a_very_long_absent_name", 2, rangeBool, ParamSaved, 0),
        new InetParam("ip_router", 0, nullptr, 0, "198.18.0.254"),
        new BoolParam("sessKeys", 2, rangeBool, ParamSaved, 1),
    });
    // An absent parameter is neither written nor counted for the column width, even though its
    // name is the longest in the table.
    t.get("a_very_long_absent_name")->setAbsent(true);
    t.get("admin_pwd")->setFromText("plain text", -1); // concealed values are written in plain
    // button_cnt is temporary, so its new value must not reach the file either.
    t.get("button_cnt")->setFromText("12", -1);
    ASSERT_EQ(t->save((dir / "params.dat").c_str()), 0);
    // The widest saved name, dailyrestart, has 12 characters, so each line is one blank, the name
    // right-aligned in 12 columns, " = " and the value; admin_name's 10 characters get 1 + 2
    // blanks. ip_router has no flags and is still written.
    const std::string expected = "   admin_name = Admin\n"
                                 "    admin_pwd = plain text\n"
                                 " dailyrestart = 24\n"
                                 "    ip_router = 198.18.0.254\n"
                                 "     sessKeys = on\n"
                                 "   zqn_ppwr_1 = on\n";
    EXPECT_EQ(readAll(dir / "params.dat"), expected);
    // Only the permission bits are compared: 0600 means read and write for the owner and nothing
    // for anyone else.
    struct stat st {};
    ASSERT_EQ(stat((dir / "params.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds passwords";
    // No temporary file is left beside it.
    int entries = 0;
    // Exactly one entry in the directory means the save left no second file behind.
    for (auto &e : fs::directory_iterator(dir.path())) {
        (void)e;
        entries++;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(PtableHand, ReadingAcceptsBlanksAndOlderNames) {
    // "long_text = " is 12 characters, so 307 L characters make a line of exactly 319.
    const std::string tail319 = "long_text = " + std::string(319 - 12, 'L');
    struct Case {
        std::string line;
        const char *name;  // the parameter looked at
        const char *value; // its value afterwards
        int result;
    } cases[] = {
        {"admin_name = Operator\n", "admin_name", "Operator", 1},
        {"admin_name=Operator\n", "admin_name", "Operator", 1},
        {" \t admin_name \t = \t Operator \t\r\n", "admin_name", "Operator", 1},
        {"admin_name = Operator\r\r\n", "admin_name", "Operator", 1},
        {"admin_name =\n", "admin_name", "", 1},
        {"admin_name = two words\n", "admin_name", "two words", 1},
        {"admin_name Operator\n", "admin_name", "Admin", 0}, // no "="
        {"adm\n", "admin_name", "Admin", 0},                 // shorter than 4 characters
        {"unknown_name = x\n", "admin_name", "Admin", 0},
        {"# admin_name = Operator\n", "admin_name", "Admin", 0}, // no comment syntax
        {"ip4vlan_on_2 = on\n", "ipvlan_on_2", "on", 1},
        {"ip_gate = 198.18.0.1\n", "ip_router", "198.18.0.1", 1},
        {"dailyrestart = 25\n", "dailyrestart", "24", 0}, // out of range: kept
        {"dailyrestart = 7\n", "dailyrestart", "7", 1},
        {"admin_name = " + std::string(100, 'x') + "\n", "admin_name", "Admin", 0}, // over 64 characters
        {tail319 + "\n", "long_text", tail319.c_str() + 12, 1},                     // 319: the longest line
        // A longer line is skipped whole; its tail is not read as a line of its own.
        {"long_text = " + std::string(319 - 12, 'z') + "admin_name = Split\n", "admin_name", "Admin", 0},
        {std::string("admin_name = Ze\0ro\n", 19), "admin_name", "Admin", 0},
        {"admin_name = NoLineEnd", "admin_name", "NoLineEnd", 1},
    };
    for (const Case &c : cases) {
        HandTable t(sideEffectParams());
        // fmemopen reads the given number of bytes, embedded NUL included; read mode never writes
        // the buffer, so the const_cast changes nothing.
        FILE *f = fmemopen(const_cast<char *>(c.line.data()), c.line.size(), "r");
        ASSERT_NE(f, nullptr);
        // The result is 1 when the line was taken and 0 when it was not; in each rejected case the
        // value stays at its default.
        EXPECT_EQ(t->readFile(f, false), c.result) << c.line;
        std::fclose(f);
        EXPECT_EQ(textOf(t.get(c.name)), c.value) << c.line;
    }
}

TEST_F(PtableHand, GarbageFileLoadsWhatIsValid) {
    TempDir dir;
    // A fixed seed makes the random bytes the same on every run, so a failure can be reproduced.
    std::mt19937 random(4711);
    std::string garbage;
    for (int i = 0; i < 20000; i++)
        garbage += static_cast<char>(random() & 0xff);
    // Two valid lines lie among random bytes, a 5000-character line of '=' characters, an
    // overflowing number, a name made of two non-ASCII bytes and a 70-character name.
    std::string file = garbage + "\n admin_name = Good\n" + std::string(5000, '=') + "\n" +
                       garbage.substr(0, 700) + "\ndailyrestart = 99999999999999999999\n" +
                       "dailyrestart = 5\n" + "\xff\xfe=\n" + std::string(70, 'a') + " = b\n" + garbage;
    writeText(dir / "params.dat", file);
    HandTable t(sideEffectParams());
    // The result is 1 although two lines are accepted, so load reports that something was read,
    // not how many lines.
    EXPECT_EQ(t->load((dir / "params.dat").c_str()), 1);
    EXPECT_EQ(textOf(t.get("admin_name")), "Good");
    // The overflowing value is rejected and the later "5" is taken, so a bad line does not stop
    // the lines after it.
    EXPECT_EQ(textOf(t.get("dailyrestart")), "5");
}

TEST_F(PtableHand, LoadSwitchesSessionKeysOnTheOldWay) {
    TempDir dir;
    {
        HandTable t(sideEffectParams());
        writeText(dir / "params.dat", "any_name = switchon\n");
        EXPECT_EQ(t->load((dir / "params.dat").c_str()), 1);
        // The value "switchon" for any_name turns sessKeys on and sets any_name back to its
        // default "User".
        EXPECT_TRUE(t.get("sessKeys")->isOn());
        EXPECT_EQ(textOf(t.get("any_name")), "User");
    }
    {
        // Also without a file.
        HandTable t(sideEffectParams());
        t.get("any_name")->setFromText("switchon", -1);
        // load returns 0 for a missing file, yet the session key switch still happens.
        EXPECT_EQ(t->load((dir / "missing.dat").c_str()), 0);
        EXPECT_TRUE(t.get("sessKeys")->isOn());
        EXPECT_EQ(textOf(t.get("any_name")), "User");
    }
    {
        // Session keys already on: the name stays.
        HandTable t(sideEffectParams());
        t.get("sessKeys")->setFromText("on", -1);
        t.get("any_name")->setFromText("switchon", -1);
        t->load((dir / "missing.dat").c_str());
        // With session keys already on, "switchon" is kept as an ordinary name.
        EXPECT_EQ(textOf(t.get("any_name")), "switchon");
    }
}

TEST_F(PtableHand, UploadedFile) {
    TempDir dir;
    HandTable t(sideEffectParams());
    // The lines end in CR LF, and a line without "=" does not stop the valid one from being read.
    writeText(dir / "upload.dat", "admin_name = Uploaded\r\nbogus line\r\n");
    int fd = open((dir / "upload.dat").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(t->loadFromFd(fd), 1);
    // loadFromFd takes the descriptor by reference and sets the caller's variable to -1 once it
    // owns it.
    EXPECT_EQ(fd, -1) << "the table took the descriptor over";
    EXPECT_EQ(textOf(t.get("admin_name")), "Uploaded");

    writeText(dir / "nothing.dat", "nothing = here\n");
    fd = open((dir / "nothing.dat").c_str(), O_RDONLY);
    // A file with no known name gives 0.
    EXPECT_EQ(t->loadFromFd(fd), 0);

    // A variable is needed because loadFromFd takes a reference; a negative descriptor gives -1.
    int negative = -1;
    EXPECT_EQ(t->loadFromFd(negative), -1);

    // A descriptor that cannot be read as a stream is closed.
    fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    int old = fd;
    EXPECT_EQ(t->loadFromFd(fd), -1);
    EXPECT_EQ(fd, -1);
    // Checking the old number with F_GETFD shows the write-only descriptor was closed, not just
    // forgotten.
    EXPECT_EQ(fcntl(old, F_GETFD), -1);
}

TEST_F(PtableHand, SaveIfChangedSavesOnlyForSavedClasses) {
    TempDir dir;
    HandTable t(sideEffectParams());
    t->setPaths(dir / "params.dat", dir / "slot1");
    t.get("button_cnt")->setFromText("1", -1);
    // Only a temporary change: the summary is 0x80 and no file is written.
    EXPECT_EQ(t->saveIfChanged(), 0x80u);
    EXPECT_FALSE(fs::exists(dir / "params.dat"));
    t.get("dailyrestart")->setFromText("1", -1);
    EXPECT_EQ(t->saveIfChanged(), 0x81u);
    // The search text has a single blank before the "=" because padding goes before the name, not
    // after it.
    EXPECT_NE(readAll(dir / "params.dat").find("dailyrestart = 1\n"), std::string::npos);
}

TEST_F(PtableHand, FailedSaveLeavesTheOldFile) {
    TempDir dir;
    HandTable t(sideEffectParams());
    // With wdav_bupauto on, a successful save calls the webdav hook.
    t.get("wdav_bupauto")->setFromText("on", -1);
    const std::string path = dir / "params.dat";
    ASSERT_EQ(t->save(path.c_str()), 0);
    EXPECT_TRUE(called("webdav"));
    const std::string old = readAll(path);

    // A directory that does not exist: -1 and nothing else happens.
    calls.clear();
    // A path in a directory that does not exist gives -1 and no hook is called.
    EXPECT_EQ(t->save((dir / "no/such/dir/params.dat").c_str()), -1);
    EXPECT_TRUE(calls.empty());

    // A full device, simulated by a file-size limit: the write fails half way.
    t.get("long_text")->setFromText(std::string(1000, 'q').c_str(), -1);
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    // The default action of SIGXFSZ ends the process; ignored, the write fails with an error
    // instead.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int result = t->save(path.c_str());
    // The limit and the handler are restored before any check, so a failing expectation cannot
    // leave later writes limited.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(result, -1);
    // The old bytes survive the failed save, so the new content was not written into the file in
    // place.
    EXPECT_EQ(readAll(path), old);
    EXPECT_TRUE(calls.empty());
    int entries = 0;
    for (auto &e : fs::directory_iterator(dir.path())) {
        (void)e;
        entries++;
    }
    EXPECT_EQ(entries, 1) << "the temporary file is removed";
}

TEST_F(PtableHand, ConcurrentSavesNeverTearTheFile) {
    TempDir dir;
    HandTable t(sideEffectParams());
    const std::string path = dir / "params.dat";
    ASSERT_EQ(t->save(path.c_str()), 0);
    const std::string first = readAll(path);
    // Later saves change only long_text's value, so every complete file has this same number of
    // lines.
    const size_t lines = static_cast<size_t>(std::count(first.begin(), first.end(), '\n'));

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            std::string text = readAll(path);
            // An empty read, a missing final newline or a different line count each counts as a
            // torn file.
            if (text.empty() || text.back() != '\n' ||
                static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) != lines)
                torn++;
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < 6; w++)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 40; i++) {
                // w * 40 + i runs from 0 to 239, so the lengths run from 1 to 240 with one letter
                // per writer: writer 2 in round 5 writes 1 + 85 = 86 'c' characters.
                std::string value(static_cast<size_t>(1 + (w * 40 + i) % 300), static_cast<char>('a' + w));
                t.get("long_text")->setFromText(value.c_str(), -1);
                if (t->save(path.c_str()) != 0) failures++;
            }
        });
    for (auto &w : writers)
        w.join();
    stop = true;
    reader.join();
    // No save may fail, no read may be torn, and only the parameter file may remain in the
    // directory.
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    int entries = 0;
    for (auto &e : fs::directory_iterator(dir.path())) {
        (void)e;
        entries++;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(PtableHand, SlotCopyFollowsTheSlotState) {
    TempDir dir;
    HandTable t(sideEffectParams());
    MoniCapture moni;
    const std::string slot = dir / "slot1";
    // The slot directory has to exist before anything can be copied into it.
    fs::create_directory(slot);
    t->setPaths(dir / "params.dat", slot);
    t.get<IntParam>("sw_features")->set(0x200000);
    t.get<IntParam>("moniflags")->set(5);

    slotState = 1; // not ready: no copy, but the save succeeds
    EXPECT_EQ(t->save((dir / "params.dat").c_str()), 0);
    EXPECT_FALSE(fs::exists(slot + "/params.dat"));

    // In state 3 the slot copy matches the main file byte for byte, and the device information
    // hook is called once.
    slotState = 3;
    calls.clear();
    EXPECT_EQ(t->save((dir / "params.dat").c_str()), 0);
    EXPECT_EQ(readAll(slot + "/params.dat"), readAll(dir / "params.dat"));
    EXPECT_EQ(calls, (std::vector<std::string>{"deviceinfo"}));

    // A slot that cannot be written: -1, the main file is written all the same.
    fs::remove_all(slot);
    t.get("admin_name")->setFromText("AfterSlot", -1);
    EXPECT_EQ(t->save((dir / "params.dat").c_str()), -1);
    EXPECT_NE(readAll(dir / "params.dat").find("AfterSlot"), std::string::npos);

    // autoSync off: no copy at all.
    fs::create_directory(slot);
    t.get("autoSync")->setFromText("off", -1);
    EXPECT_EQ(t->save((dir / "params.dat").c_str()), 0);
    EXPECT_FALSE(fs::exists(slot + "/params.dat"));

    // The log gathered over the whole test holds both the successful copy and two kinds of failure
    // text, each naming the slot file.
    std::string lines = moni.lines();
    EXPECT_NE(lines.find(" Parameter: backup to SD card to " + slot + "/params.dat failed ("),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("Parameter: backup to SD card successful (" + slot + "/params.dat)."),
              std::string::npos);
    EXPECT_NE(lines.find("Parameter: backup to SD card failed. Cannot open " + slot + "/params.dat ("),
              std::string::npos);
}

TEST_F(PtableHand, ResetRemovesTheFileAndSetsTheSlotCopyAside) {
    TempDir dir;
    HandTable t(sideEffectParams());
    MoniCapture moni;
    const std::string slot = dir / "slot1";
    fs::create_directory(slot);
    t->setPaths(dir / "params.dat", slot);

    // With no file yet, reset returns 0 and still logs success.
    EXPECT_EQ(t->reset(), 0) << "no file yet";
    EXPECT_NE(moni.lines().find("Parameter: reset to default values successful."), std::string::npos);

    t->save((dir / "params.dat").c_str());
    writeText(slot + "/params.dat", "admin_name = Slot\n");
    t.get("admin_name")->setFromText("InMemory", -1);
    // reset returns 1 once a file is removed; the slot copy is moved aside as params.bup with its
    // content unchanged.
    EXPECT_EQ(t->reset(), 1);
    EXPECT_FALSE(fs::exists(dir / "params.dat"));
    EXPECT_FALSE(fs::exists(slot + "/params.dat"));
    EXPECT_EQ(readAll(slot + "/params.bup"), "admin_name = Slot\n");
    EXPECT_EQ(textOf(t.get("admin_name")), "InMemory") << "values in memory stay";
}

TEST_F(PtableHand, ResetForgetsTheSoftApPassphraseKeptBesideTheParameters) {
    TempDir dir;
    HandTable t(sideEffectParams());
    t->setPaths(dir / "params.dat", dir / "slot1");
    t->save((dir / "params.dat").c_str());
    // A file of that name beside params.dat is removed by reset; other files in the same directory
    // are left alone.
    writeText(dir / "wifi_go_passphrase", "Kept0001\n");
    writeText(dir / "other", "stays\n");
    EXPECT_EQ(t->reset(), 1);
    EXPECT_FALSE(fs::exists(dir / "wifi_go_passphrase"));
    EXPECT_EQ(readAll(dir / "other"), "stays\n");
}

// ---------------------------------------------------------------------------------
// Product features and information

TEST(PtableFeatures, FeatureMasksAndFeatureNames) {
    struct Case {
        unsigned id;
        uint32_t mask;
    } masks[] = {{278, 0x3eb000}, {295, 0x3eb000}, {287, 0x6ab000}, {305, 0x2b000}, {1000, 0x2b000},
                 {306, 0x2f000},  {302, 0x27000},  {314, 0x4000},   {0, 0},         {999, 0}};
    for (const Case &c : masks)
        EXPECT_EQ(productFeatureMask(c.id), c.mask) << c.id;

    struct Name {
        const char *name;
        uint32_t mask;
        bool holds;
    } names[] = {
        {"IPTABLES", 0, true},      {"ntp", 0, true},          {"EMAIL", 0, false},
        {"email", 0x1000, true},    {"TRAPS", 0x1000, true},   {"WLAN", 0x2b000, false},
        {"WLAN", 0x4000, true},     {"ACCCTRL", 0x2000, true}, {"IPVLAN", 0x20000, true},
        {"UCOMP", 0x6ab000, false}, {"SYSLOG", ~0u, false},    {"QMRX", ~0u, false},
        {"QM", ~0u, false},         {"", ~0u, false},
    };
    for (const Name &n : names)
        EXPECT_EQ(hasFeature(n.name, n.mask), n.holds) << n.name << " " << n.mask;
    // A null name is expected to give false, not a crash.
    EXPECT_FALSE(hasFeature(nullptr, ~0u));
}

TEST(PtableFeatures, ProductSoftwareAndFirmwareTexts) {
    ProductParams product;
    // ASSERT stops the test when the fixture cannot be read, since every expected text below comes
    // from it.
    ASSERT_TRUE(readProductParamsFile(product, QMR_FIXTURES "/products/p287_4port"));
    struct Case {
        // Each function takes a key, fills the buffer and returns the length of the text, compared
        // here with strlen of the expected text.
        int (*info)(const char *, char *, size_t);
        const char *key;
        const char *text;
    } cases[] = {
        {softwareInfo, "version", "20"},
        {softwareInfo, "release", "1"},
        {softwareInfo, "subrelease", "22"},
        {softwareInfo, "compat_id", "0"},
        {softwareInfo, "creation_time", "1686751221"},
        {softwareInfo, "other", " -- 2Do --"},
        {firmwareInfo, "compat_level", "0"},
        {firmwareInfo, "creation_time", "1686751221"},
        {firmwareInfo, "firmware_version", "0"},
        {firmwareInfo, "version", " -- 2Do --"},
    };
    // Unknown keys for either function give the same fixed text, " -- 2Do --".
    char buffer[64];
    for (const Case &c : cases) {
        EXPECT_EQ(c.info(c.key, buffer, sizeof buffer), static_cast<int>(std::strlen(c.text))) << c.key;
        EXPECT_STREQ(buffer, c.text) << c.key;
    }
    struct Product {
        const char *key;
        const char *text;
    } products[] = {
        {"product_id", "0"},
        {"oem_id", "0"},
        {"product_name", "qmr USB Server 4-port"},
        {"product_icon", "MKZ-125"},
        {"default_name", "QMR-0287A1"},
        {"hw_project", "287"},
        {"usb_ports_phy", "4"},
        {"year", "2026"},
        {"serial_no", "4711"},
        {"hw_address", "00:c0:eb:12:34:56"},
        {"nothing", " -- 2Do --"},
    };
    for (const Product &p : products) {
        // The length productInfo returns is not checked in this loop, only the text.
        productInfo(product, p.key, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, p.text) << p.key;
    }
    // The length is snprintf's, also when the buffer is too small.
    EXPECT_EQ(productInfo(product, "product_name", buffer, 4), 21);
    EXPECT_STREQ(buffer, "qmr");
}

TEST(PtableFeatures, AddressPatterns) {
    struct Case {
        const char *text;
        bool result;
        uint32_t address;
        uint32_t mask;
        const char *description;
    } cases[] = {
        {"198.18.0.1", true, 0xc6120001, 0xffffffff, " IpAddr:198.18.0.1 IpMask:255.255.255.255"},
        {"198.18.*", true, 0xc6120000, 0xffff0000, " IpAddr:198.18.0.0 IpMask:255.255.0.0"},
        {"*", true, 0, 0xffffffff, " IpAddr:0.0.0.0 IpMask:255.255.255.255"},
        {"", false, 0, 0, " IpAddr:0.0.0.0 IpMask:0.0.0.0"},
        {"10.1", false, 0, 0, " IpAddr: IpMask:"},
        {"1.2.3.300", true, 0x0102032c, 0xffffffff, " IpAddr:1.2.3.300 IpMask:255.255.255.255"},
        {"99999999999999999999.1.1.1", true, 0xff010101, 0xffffffff,
         " IpAddr:2147483647.1.1.1 IpMask:255.255.255.255"},
    };
    for (const Case &c : cases) {
        // Both outputs start at 1, so each case also shows they are written: "" and "10.1" set
        // them to 0.
        uint32_t address = 1, mask = 1;
        char description[128];
        // "198.18.*" gives 198 = 0xc6 and 18 = 0x12 in the top two bytes and a mask of 0xffff0000;
        // "*" alone gives address 0 with a full mask.
        EXPECT_EQ(parseAddressPattern(c.text, address, mask, description, sizeof description), c.result)
            << c.text;
        EXPECT_EQ(address, c.address) << c.text;
        EXPECT_EQ(mask, c.mask) << c.text;
        EXPECT_STREQ(description, c.description) << c.text;
    }
    uint32_t address, mask;
    char tiny[8];
    // An 8-byte buffer holds " IpAddr", seven characters and the terminator, and the call still
    // succeeds.
    EXPECT_TRUE(parseAddressPattern("1.2.3.4", address, mask, tiny, sizeof tiny));
    EXPECT_STREQ(tiny, " IpAddr");
    // A null text with a null, zero-sized buffer is expected to give false.
    EXPECT_FALSE(parseAddressPattern(nullptr, address, mask, nullptr, 0));
}

TEST(PtableFeatures, ImageHeaderReset) {
    ImageHeader header;
    // Filling with 0xaa first shows that reset zeroes every byte, not just some.
    std::memset(header.bytes, 0xaa, sizeof header.bytes);
    ImageHeader::reset(&header);
    EXPECT_TRUE(
        std::all_of(std::begin(header.bytes), std::end(header.bytes), [](uint8_t b) { return b == 0; }));
    uint32_t magic = 0x51524d49, type = 0x52544653;
    // Magic and type are stored first and second, each with its most significant byte first:
    // 0x51524d49 becomes 51 52 4d 49.
    ImageHeader::reset(&header, &magic, &type);
    const uint8_t start[8] = {0x51, 0x52, 0x4d, 0x49, 0x52, 0x54, 0x46, 0x53};
    EXPECT_EQ(std::memcmp(header.bytes, start, 8), 0);
}

// ---------------------------------------------------------------------------------
// The whole catalogue

class PtableCatalogue : public PtableTest {
protected:
    // The base SetUp comes first so the hooks and the log are in place before the catalogue is
    // built; the paths send every save and reset into the fixture's directory.
    void SetUp() override {
        PtableTest::SetUp();
        rebuild();
        ptable().setPaths(dir_ / "params.dat", dir_ / "slot1");
    }
    // The paths are cleared and the catalogue is rebuilt, so no value set here carries over into a
    // later test of the shared table.
    void TearDown() override {
        ptable().setPaths("", "");
        rebuild();
        PtableTest::TearDown();
    }
    // The daemon's table with every parameter back at its default.
    static void rebuild() {
        int count = 0;
        // getItems returns the table's own storage; destroyAll deletes the current parameters and
        // buildParamCatalogue fills the same array with new ones at their defaults.
        Param **items = ptable().getItems(count);
        ptable().destroyAll();
        buildParamCatalogue(items);
    }
    // EXPECT instead of ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    static ProductParams product(const char *file) {
        ProductParams p;
        EXPECT_TRUE(readProductParamsFile(p, std::string(QMR_FIXTURES "/products/") + file));
        return p;
    }
    static ProductParams product(unsigned id, unsigned ports) {
        ProductParams p;
        p.productId = id;
        p.usbPorts = ports;
        return p;
    }
    // Gives "" when find returns null, which is the case for an absent or unknown name.
    static std::string value(const char *name) { return textOf(ptable().find(name)); }

    TempDir dir_;
};

TEST_F(PtableCatalogue, FilteringByProduct) {
    struct Case {
        const char *name;
        bool on287; // four ports, relay, the group with monitoring and port keys
        bool on305; // two ports, no relay, outside the group
    } cases[] = {
        {"relay_ctrl", true, false},    {"relay_on", true, false},      {"zqn_ppwr_2", true, true},
        {"zqn_ppwr_3", true, false},    {"zqn_ppwr_4", true, false},    {"zqn_ppwr_5", false, false},
        {"zqn_2vlan_3", true, true},    {"zqn_2vlan_4", true, false},   {"zqn_2vlan_5", true, false},
        {"zqn_2vlan_6", false, false},  {"ipvlan_on_3", true, true},    {"ipvlan_on_4", true, false},
        {"ipvlan_on_5", true, false},   {"ipvlan_on_6", false, false},  {"zqn_pkkey_4", true, true},
        {"zqn_pkkey_5", true, false},   {"zqn_pkkey_8", true, false},   {"zqn_pkkey_9", false, false},
        {"zqn_pkvalid_1", true, false}, {"zqn_pkalive_1", true, false}, {"ip_filter_8", true, true},
        {"ip_filter_9", false, false},  {"ip_filter_on_8", true, true}, {"ip_filter_on_9", false, false},
        {"syslogng_srv", true, false},  {"monitoring", true, false},    {"wdav_url", true, false},
        {"wdav_dbgon", false, false},   {"netcon", false, false},       {"smtp_sign", true, true},
        {"fan_on", false, false},       {"autoSync", true, false},      {"admin_name", true, true},
        {"wifi_encrypt", false, false},
    };
    // Each product starts from a rebuilt catalogue, so filtering for the first product does not
    // affect the second.
    for (int which = 0; which < 2; which++) {
        rebuild();
        ptable().applyProductFeatures(product(which == 0 ? "p287_4port" : "p305_2port"));
        for (const Case &c : cases) {
            bool expected = which == 0 ? c.on287 : c.on305;
            EXPECT_EQ(ptable().find(c.name) != nullptr, expected)
                << c.name << (which == 0 ? " on 287" : " on 305");
        }
        EXPECT_EQ(value("ip_filterNumber"), "8");
        EXPECT_EQ(value("macFilterNumber"), "8");
        // The expected counts follow the ports in both products: vlanNumber is the ports plus 1 (5
        // and 3) and zqnPortKeyNumber twice the ports (8 and 4).
        EXPECT_EQ(value("usbPortNumber"), which == 0 ? "4" : "2");
        EXPECT_EQ(value("zqnPortKeyNumber"), which == 0 ? "8" : "4");
        EXPECT_EQ(value("vlanNumber"), which == 0 ? "5" : "3");
        // These are the masks productFeatureMask gives for 287 and 305 in the feature test.
        EXPECT_EQ(value("sw_features"), which == 0 ? std::to_string(0x6ab000) : std::to_string(0x2b000));
    }

    // Sixteen ports: sixteen filters and forty address filters.
    rebuild();
    // With 16 ports, ip_filter goes up to 40 and zqn_ppwr up to 16.
    ptable().applyProductFeatures(product(294, 16));
    EXPECT_NE(ptable().find("ip_filter_40"), nullptr);
    EXPECT_EQ(ptable().find("ip_filter_41"), nullptr);
    EXPECT_NE(ptable().find("zqn_ppwr_16"), nullptr);
    EXPECT_EQ(ptable().find("zqn_ppwr_17"), nullptr);
    EXPECT_EQ(value("ip_filterNumber"), "40");

    // Product 283 lacks "wifi" although it has the Wi-Fi feature; an unknown product
    // has no feature at all.
    rebuild();
    // Product 283 keeps wifi_encrypt but loses wifi; product 999 keeps neither, and its
    // sw_features is 0.
    ptable().applyProductFeatures(product(283, 1));
    EXPECT_EQ(ptable().find("wifi"), nullptr);
    EXPECT_NE(ptable().find("wifi_encrypt"), nullptr);
    rebuild();
    ptable().applyProductFeatures(product(999, 2));
    EXPECT_EQ(ptable().find("wifi_encrypt"), nullptr);
    EXPECT_EQ(ptable().find("smtp_sign"), nullptr);
    EXPECT_EQ(value("sw_features"), "0");
}

TEST_F(PtableCatalogue, KeepAliveWindowsAreCheckedAtStart) {
    struct Case {
        const char *value;
        const char *after;
    } cases[] = {
        {"sMtWTFS:00:23:19:12:31:23", "sMtWTFS:00:23:19:12:31:23"},
        {"_M_W_F_:1:2:3:4:5:6", "_M_W_F_:1:2:3:4:5:6"},
        {"SMTWTFS:00:23:19:12:31:23", "sMtWTFS:00:23:19:12:31:23"}, // wrong letter case
        {"sMtWTFS:00:23:19:12:31", "sMtWTFS:00:23:19:12:31:23"},    // five groups
        {"sMtWTFS:0:23:19:12:31:234", "sMtWTFS:00:23:19:12:31:23"}, // three digits
        {"sMtWTFS:0:23:19:12:31:2x", "sMtWTFS:00:23:19:12:31:23"},
    };
    for (const Case &c : cases) {
        rebuild();
        Param *p = ptable().find("zqn_pkalive_2");
        ASSERT_NE(p, nullptr);
        // The changed mark is cleared after setting, so the check below shows that the correction
        // made by applyProductFeatures does not mark the parameter changed.
        p->setFromText(c.value, -1);
        p->clearChanged();
        ptable().applyProductFeatures(product("p287_4port"));
        // Valid windows stay as given, single digits unpadded; each invalid one ends as the same
        // text as the first case.
        EXPECT_EQ(textOf(p), c.after) << c.value;
        EXPECT_FALSE(p->isChanged()) << c.value;
    }
}

TEST_F(PtableCatalogue, FileRoundTripForTwoProducts) {
    std::string files[2];
    for (int which = 0; which < 2; which++) {
        const ProductParams prod = product(which == 0 ? "p287_4port" : "p305_2port");
        const std::string path = dir_ / "params.dat";
        rebuild();
        ptable().applyProductFeatures(prod);
        const char *settings[][2] = {
            {"admin_name", "Operator"}, {"admin_pwd", "secret-12"},       {"zqn_ppwr_2", "off"},
            {"ipvlan_on_2", "on"},      {"ip_filter_3", "198.18.0.0/15"}, {"dailyrestart", "3"},
            {"relay_on", "on"},         {"sys_name", "two words"},
        };
        for (auto &s : settings) {
            // Only parameters the product has are set, so relay_on is skipped on 305; every set
            // must succeed.
            if (Param *p = ptable().find(s[0])) {
                EXPECT_NE(p->setFromText(s[1], -1), 0) << s[0];
            }
        }
        ptable().applyChanges();
        ASSERT_EQ(ptable().save(path.c_str()), 0);
        files[which] = readAll(path);

        // Read into a fresh table and written again: the same bytes.
        rebuild();
        ptable().applyProductFeatures(prod);
        // Read into a fresh table for the same product and saved again, the file must come out
        // byte for byte the same.
        EXPECT_EQ(ptable().load(path.c_str()), 1);
        ASSERT_EQ(ptable().save((dir_ / "again.dat").c_str()), 0);
        EXPECT_EQ(readAll(dir_ / "again.dat"), files[which]);

        // Every line: one blank, the name right-aligned to the longest saved name, " = ".
        int count = 0;
        Param **items = ptable().getItems(count);
        // The width is taken over the parameters that are saved, neither absent nor temporary, as
        // the file's column is.
        size_t width = 0, saved = 0;
        for (int i = 0; i < count; i++)
            if (!items[i]->hasFlags(ParamAbsent | ParamTemporary)) {
                width = std::max(width, std::strlen(items[i]->name()));
                saved++;
            }
        std::istringstream lines(files[which]);
        std::string line, previous;
        size_t n = 0;
        while (std::getline(lines, line)) {
            n++;
            // Every line needs at least one blank, the full name column and " = ".
            ASSERT_GE(line.size(), width + 4) << line;
            EXPECT_EQ(line.substr(width + 1, 3), " = ") << line;
            // The name is taken from the padded column, then its leading blanks are removed.
            std::string name = line.substr(1, width);
            name.erase(0, name.find_first_not_of(' '));
            // previous starts empty, and each name must be greater than the one before it, so the
            // file follows the table's sorted order.
            EXPECT_LT(previous, name) << "table order";
            Param *p = ptable().find(name.c_str());
            ASSERT_NE(p, nullptr) << name;
            EXPECT_FALSE(p->hasFlags(ParamTemporary)) << name;
            previous = name;
        }
        EXPECT_EQ(n, saved);
        // admin_pwd is padded to the width like any other name, and its concealed value is written
        // in plain text.
        std::string pad(width - std::strlen("admin_pwd"), ' ');
        EXPECT_NE(files[which].find("\n " + pad + "admin_pwd = secret-12\n"), std::string::npos);
    }
    // The present parameters differ between the products.
    auto has = [](const std::string &file, const char *name) {
        // The leading blank and the " = " stop a name from matching inside a longer one.
        return file.find(std::string(" ") + name + " = ") != std::string::npos;
    };
    EXPECT_TRUE(has(files[0], "relay_on"));
    EXPECT_FALSE(has(files[1], "relay_on"));
    EXPECT_TRUE(has(files[0], "zqn_ppwr_4"));
    EXPECT_FALSE(has(files[1], "zqn_ppwr_3"));
    EXPECT_TRUE(has(files[1], "zqn_ppwr_2"));
    EXPECT_TRUE(has(files[0], "monitoring"));
    EXPECT_FALSE(has(files[1], "monitoring"));
    EXPECT_FALSE(has(files[0], "sw_features")) << "temporary parameters are never written";
    EXPECT_NE(files[1].find("zqn_ppwr_2 = off\n"), std::string::npos);
    EXPECT_NE(files[1].find("ipvlan_on_2 = on\n"), std::string::npos);
}

// The reader skips lines over 319 characters: no value the catalogue accepts may give
// such a line, or a saved value would be lost on the next start.
TEST_F(PtableCatalogue, EveryAcceptedValueFitsOneFileLine) {
    int count = 0;
    Param **items = ptable().getItems(count);
    size_t width = 0;
    for (int i = 0; i < count; i++)
        if (!items[i]->hasFlags(ParamAbsent | ParamTemporary))
            width = std::max(width, std::strlen(items[i]->name()));
    for (int i = 0; i < count; i++) {
        Param *p = items[i];
        if (p->hasFlags(ParamTemporary)) continue;
        size_t longest = 45; // numbers, MAC and IPv4/IPv6 address texts
        if (auto *s = dynamic_cast<StringParam *>(p)) {
            if (s->range() != nullptr)
                longest = static_cast<size_t>(s->range()[1]);
            else
                ASSERT_TRUE(s->hasFlags(ParamAddressText)) << p->name() << " has no length bound";
        } else if (auto *list = dynamic_cast<P3List *>(p)) {
            longest = 0;
            for (int o = 0; o < list->optionCount(); o++)
                longest = std::max(longest, std::strlen(list->options()[o].keyword));
        }
        // One blank, the name column, " = " and the longest value: with a 20-character column and
        // a 64-character text limit a line takes 1 + 20 + 3 + 64 = 88 characters.
        EXPECT_LE(1 + width + 3 + longest, static_cast<size_t>(Ptable::MaxLineLength)) << p->name();
    }
}

TEST_F(PtableCatalogue, OldNamesAndFreshDefaults) {
    // ip4vlan_on_2, ip4vlan_id_2 and ip_gate are read into ipvlan_on_2, ipvlan_id_2 and ip_router;
    // a leading blank before ip_gate is accepted too.
    writeText(dir_ / "params.dat", "ip4vlan_on_2 = on\nip4vlan_id_2 = 222\n ip_gate = 198.18.0.1\n"
                                   "ipvlan_router_2 = 198.18.0.2\n");
    EXPECT_EQ(ptable().load((dir_ / "params.dat").c_str()), 1);
    EXPECT_EQ(value("ipvlan_on_2"), "on");
    EXPECT_EQ(value("ipvlan_id_2"), "222");
    EXPECT_EQ(value("ip_router"), "198.18.0.1");
    EXPECT_EQ(value("ipvlan_router_2"), "198.18.0.2");
}

TEST_F(PtableCatalogue, ApplyingChangesOfTheCatalogue) {
    // The changes made by applying the product are flushed and the calls cleared before the relay
    // checks.
    ptable().applyProductFeatures(product("p287_4port"));
    ptable().applyChanges();
    calls.clear();

    // relay_ctrl to "fix" while relay_on is on: the relay switches on, relay_eves is 0.
    ptable().find("relay_ctrl")->setFromText("eve", -1);
    ptable().find("relay_on")->setFromText("on", -1);
    ptable().applyChanges();
    dynamic_cast<IntParam *>(ptable().find("relay_eves"))->set(3);
    calls.clear();
    ptable().find("relay_ctrl")->setFromText("fix", -1);
    // A return to "fix" with relay_on on gives the saved class summary 0x81, switches the relay on
    // and sets relay_eves back to 0.
    EXPECT_EQ(ptable().applyChanges(), 0x81u);
    EXPECT_TRUE(called("relay 1"));
    EXPECT_EQ(value("relay_eves"), "0");

    struct Case {
        const char *name;
        const char *value;
        unsigned summary;
    } cases[] = {
        {"admin_name", "Operator", 0x83}, // applied at once
        {"sessKeyTimeout", "20", 0x81},   // saved
        {"protection", "on", 0x85},       // restart
        {"button_cnt", "4", 0x80},        // temporary
    };
    for (const Case &c : cases) {
        ASSERT_NE(ptable().find(c.name), nullptr) << c.name;
        ptable().find(c.name)->setFromText(c.value, -1);
        EXPECT_EQ(ptable().applyChanges(), c.summary) << c.name;
    }
    // A temporary change is not saved.
    ptable().find("button_cnt")->setFromText("5", -1);
    // A temporary change alone gives 0x80, and no parameter file appears in the fixture's
    // directory.
    EXPECT_EQ(ptable().saveIfChanged(), 0x80u);
    EXPECT_FALSE(fs::exists(dir_ / "params.dat"));
}

} // namespace
