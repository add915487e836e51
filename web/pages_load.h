// The load pages: the chart page "/info/workload.html" with the newest load figures, the
// information page showing it ("/info/wload") and the one-line figures
// "/info/wloadstate.html".
#pragma once

#include <string>

class HttpConnection;
struct LoadSample;

// The figures of the chart page ("IWidth", "Idle0", ... "TmpMIN") by product, and the
// choices of the chart's time span.
void setWorkloadVariables(HttpConnection &c);

// The one-line answer of "/info/wloadstate.html": Idle0, Idle1, Mavail, Mfree, Tcpu,
// Tbox, Tbx2, Tbx3, Pg1 to Pg4, the CPU frequency, the highest USB input and output
// rates in decimal and the fan text, joined by '|'.
std::string loadStateLine(const LoadSample &s, int cpuMhz, int usbInMax, int usbOutMax, bool fanRunning);
