// The load pages under "/info/": the chart page with the newest load figures, its place
// inside the information page, and the one-line figures that the chart page polls.

#include "web/pages_load.h"

#include "core/catalogue.h"
#include "core/gpio.h"
#include "core/load.h"
#include "core/sysinfo.h"
#include "param_catalogue.h"
#include "web/http.h"
#include "web/pages.h"
#include "web/pages_net.h"
#include "web/pages_status.h"

#include <cstdio>
#include <cstring>

namespace {

// The fan-running bit; products without a fan, or a board device that is not open,
// say "not running".
int fanRunning() {
    GpioDevice &board = gpioDevice();
    return board.isOpen() ? board.fanControl(-1) : 0;
}

// "/info/wload": the information page with the chart page inside. Its forms set the
// chart's time span (the generic form handler) and, on product 307, the fan level.
int wloadPage(HttpConnection &c, const PageEntry &) {
    fanRunning();
    int result = applyFormAction(c);
    if (productParams().productId == 307) {
        // A state change: honoured from a form post, or from a link followed with the
        // session cookie, which the browser sends only from the appliance's own pages.
        const char *level = c.formValue("FanOnLH");
        bool sameSite = c.method == MethodPost || (p_sessKeys->isOn() && c.sessionSlot >= 0);
        if (level && level[0] && sameSite) gpioDevice().setFanLevel(level[0]);
    }
    if (result != PageTemplate) return result;
    setInfoVariables(c);
    c.setVar("boxit", "/info/workload.html");
    // The chart page is rendered inside the information page: its figures as well.
    setWorkloadVariables(c);
    return show_page(c, "/info/index.html");
}

int workloadPage(HttpConnection &c, const PageEntry &) {
    setWorkloadVariables(c);
    return PageTemplate;
}

int wloadStatePage(HttpConnection &c, const PageEntry &) {
    LoadSample s;
    getLoadSample(s);
    const LoadHistory &h = loadHistory();
    std::string text = loadStateLine(s, cpuMhz(), h.usbInMax(), h.usbOutMax(), fanRunning() != 0);
    c.typeOverride = "text/plain";
    c.extraHeader = "Cache-Control: no-cache";
    c.answerLength = static_cast<int64_t>(text.size());
    c.writeOkHeader();
    if (c.method != MethodHead) c.put(text.c_str());
    c.flush();
    return PageAnswered;
}

} // namespace

std::string loadStateLine(const LoadSample &s, int cpuMhz, int usbInMax, int usbOutMax, bool fanRunning) {
    char text[256];
    std::snprintf(text, sizeof text, "%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%s", s.idle0, s.idle1,
                  s.mavail, s.mfree, s.tcpu, s.tbox, s.tbx2, s.tbx3, s.pg1, s.pg2, s.pg3, s.pg4, cpuMhz,
                  usbInMax, usbOutMax, fanRunning ? "fan is running" : "fan is stopped");
    return text;
}

void setWorkloadVariables(HttpConnection &c) {
    const unsigned product = productParams().productId;
    c.setVarf("IWidth", "%d", LoadSampleCount);
    c.setVarf("IHeight", "%d", 128);
    LoadSample s;
    getLoadSample(s);
    c.setVarf("Idle0", "%d", s.idle0);
    if (s.idle1 >= 0) c.setVarf("Idle1", "%d", s.idle1);
    c.setVarf("Mavail", "%d", s.mavail);
    c.setVarf("Mfree", "%d", s.mfree);
    if (product != 317) c.setVarf("Tcpu", "%d", s.tcpu);
    c.setVarf("Pg1", "%d", s.pg1);
    c.setVarf("Pg2", "%d", s.pg2);
    switch (product) {
    case 294:
        c.setVarf("Tbox", "%d", s.tbox);
        c.setVar("NoMax", "1");
        break;
    case 295:
        c.setVarf("Tbox", "%d", s.tbox);
        c.setVarf("Tbx2", "%d", s.tbx2);
        c.setVarf("Tbx3", "%d", s.tbx3);
        c.setVarf("Pg3", "%d", s.pg3);
        c.setVarf("Pg4", "%d", s.pg4);
        c.setVar("Fan", fanRunning() ? getmuText("the fan is running") : getmuText("the fan is not running"));
        c.setVar("FOn", "1");
        break;
    case 307: {
        c.setVarf("Tphy", "%d", s.tbx3);
        // The letter last set; "H" high, "L" low, any other both lines off.
        const char level[2] = {gpioDevice().fanLevel(), '\0'};
        if (level[0]) c.setVarEscaped("FOnLH", level);
        break;
    }
    case 317:
        c.setVarf("Tbox", "%d", s.tbox);
        c.setVarf("Tbx2", "%d", s.tbx2);
        break;
    default:
        break;
    }
    const LoadHistory &h = loadHistory();
    c.setVarf("UsbInMax", "%d", h.usbInMax());
    c.setVarf("UsbOutMax", "%d", h.usbOutMax());
    c.setVarf("CPUFRQ", "%d", cpuMhz());
    c.setVar("TmpMAX", product == 317 ? "96" : "150");
    c.setVar("TmpMIN", product == 317 ? "-32" : "22");
    setChoiceVariables(c, "deltaload");
}

WEB_PAGE("/info/wload", wloadPage);
WEB_PAGE("/info/workload.html", workloadPage);
WEB_PAGE("/info/wloadstate.html", wloadStatePage);
