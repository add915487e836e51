// The listener task "UsbSrvd": listeners on the main interface and every IP VLAN,
// the accept path with its client cap, and the periodic work of the products with
// the extended sensor board (heat control, power-limit check, hourly statistics).
#include "usbserver/usb_server.h"

#include "core/address.h"
#include "core/gpio.h"
#include "core/monilog.h"
#include "core/param.h"
#include "core/ptable.h"
#include "core/sensors.h"
#include "core/sysinfo.h"
#include "core/sysroot.h"
#include "core/ticks.h"
#include "net/netif.h"
#include "notify/services.h"
#include "param_catalogue.h"
#include "usbserver/usb_access.h"
#include "usbserver/usb_device.h"
#include "usbserver/usb_hello.h"
#include "usbserver/usb_start.h"
#include "usbserver/usb_transfer.h"
#include "usbserver/usb_wire.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>

using namespace usbwire;

namespace {

// How long the server waits for the board's start-up before it listens anyway.
constexpr int64_t BoardWaitTicks = 3000;
constexpr int64_t HeatTicks = 100;
constexpr int64_t MinuteTicks = 6000;
constexpr int64_t HourTicks = 360000;
// Connections accepted at most in one wake-up of a listener.
constexpr int AcceptBatch = 16;
// How long the listeners rest after an accept failed for lack of descriptors or memory.
// The connection stays queued and its listener readable: looked at again at once, it
// would fail again and again while the process is out of descriptors, and the task
// would spin. Once descriptors are free again, a waiting client is accepted at the end
// of the rest at the latest.
constexpr auto AcceptRest = std::chrono::milliseconds(100);

std::mutex cipherMutex;
char lastCipher[140];

int portCount() {
    return static_cast<int>(std::min<unsigned>(productParams().usbPorts, UsbMaxPorts));
}

const char *const sensorFiles[4] = {
    "/sys/class/hwmon/hwmon4/current_c1",
    "/sys/class/hwmon/hwmon4/current_c2",
    "/sys/class/hwmon/hwmon5/current_c1",
    "/sys/class/hwmon/hwmon5/current_c2",
};

// The places of the client cap (usbAdmitClient). Each keeps its own descriptor of the
// connection's socket, so that an eviction never shuts down a descriptor number that the
// task closed (a failed handshake) and that was given to another socket meanwhile.
struct Place {
    UsbSrvdPrcs *client;
    int socket;
    ClientAddress from;
    bool evicted;
    int64_t taken;  // tick of the accept
    uint32_t prior; // its address's use before this connection (see chooseIdlest)
    bool tls;       // its bytes are TLS records, which tell nothing of its requests
    bool holds;     // its client holds or is opening a device (as last looked at)
};
std::mutex placesMutex;
std::vector<Place> places;
// Told when a place is given back (its task ends).
std::condition_variable placeLeft;
// The threads of the client tasks, from their start until they are joined (under
// placesMutex): a thread counts until it has ended for good, the last of its teardown
// included, so that their number bounds what the clients cost.
std::vector<pthread_t> clientThreads;
// How long a new connection waits for client threads to end while there are as many as
// twice the cap (see usbAdmitClient).
constexpr auto EndingWait = std::chrono::milliseconds(200);
constexpr auto EndingStep = std::chrono::milliseconds(5);

// Joins the client threads that have ended (under placesMutex).
void reapClientThreads() {
    std::erase_if(clientThreads, [](pthread_t t) { return pthread_tryjoin_np(t, nullptr) == 0; });
}

// What each address used lately (under placesMutex): every connection it makes counts
// 256, every second one of its places is held counts 512 (spread over the second), and
// the sum is halved every RecentHalfTicks. Holding a place is use as much as reconnecting
// is: a flood whose connections hold their places ranks by that time, not as if idle,
// and an address that holds a place for a while always stands above one that has just
// connected once (256 against at least 512 after the first halving), so a newcomer is
// the last to make room. The halvings fall on multiples of RecentHalfTicks for every
// address, so that equal use compares equal.
constexpr int64_t RecentHalfTicks = 100;
constexpr uint32_t ConnectionUse = 256;
constexpr uint32_t HeldUsePerHalf = 512;
constexpr uint32_t UseLimit = 1u << 24;
constexpr size_t RecentAddresses = 64;
// An address that used less than this lately made a few connections at most: a place of
// it that was taken lately and is silent or has just listed is a newcomer.
constexpr uint32_t FewConnectionsUse = 4 * ConnectionUse;
// Between newcomers, the use their addresses had before they connected counts in steps of
// half a connection: an address that connected within about the last second goes first,
// and the remains of older use (a holder's own connection a few seconds ago) count as none.
constexpr uint32_t PriorUseStep = ConnectionUse / 2;
struct Recent {
    ClientAddress from;
    int64_t tick;   // up to which the use is counted
    uint32_t count; // the use
};
std::vector<Recent> recent;

// The places of the address that are not evicted (under placesMutex), those of clients
// that hold a device only when asked: a holder's place is its device's, and neither makes
// room for its address's other connections nor counts as their use.
long placesOf(const ClientAddress &from, bool withHolders = false) {
    return std::count_if(places.begin(), places.end(), [&](const Place &p) {
        return !p.evicted && p.from == from && (withHolders || !p.holds);
    });
}

void addUse(Recent &r, uint64_t use) {
    r.count = static_cast<uint32_t>(std::min<uint64_t>(r.count + use, UseLimit));
}

// Brings the address's use up to now: the time its places were held since, with the
// halvings that fell in it. Called before every change to the address's places, so that
// the places held now were held since the record's tick.
uint32_t advance(Recent &r, int64_t now) {
    if (now <= r.tick) return r.count;
    const auto held = static_cast<uint64_t>(placesOf(r.from));
    // After a long quiet spell the use is what the held places alone keep it at.
    if (now - r.tick > 32 * RecentHalfTicks) {
        r.count = static_cast<uint32_t>(std::min<uint64_t>(held * HeldUsePerHalf, UseLimit));
        r.tick = now / RecentHalfTicks * RecentHalfTicks;
    }
    while (r.tick < now) {
        const int64_t boundary = (r.tick / RecentHalfTicks + 1) * RecentHalfTicks;
        const int64_t end = std::min(boundary, now);
        addUse(r, held * HeldUsePerHalf * static_cast<uint64_t>(end - r.tick) / RecentHalfTicks);
        if (end == boundary) r.count >>= 1;
        r.tick = end;
    }
    return r.count;
}

Recent *findRecent(const ClientAddress &from) {
    for (Recent &r : recent)
        if (r.from == from) return &r;
    return nullptr;
}

uint32_t recentUse(const ClientAddress &from, int64_t now) {
    Recent *r = findRecent(from);
    return r != nullptr ? advance(*r, now) : 0;
}

// The record of an address, made when it has none. Full: an address that holds no place
// and used least gives its record up (there are more records than places).
Recent &recentOf(const ClientAddress &from, int64_t now) {
    if (Recent *r = findRecent(from)) return *r;
    if (recent.size() < RecentAddresses) return recent.emplace_back(Recent{from, now, 0});
    Recent *slot = nullptr;
    for (Recent &r : recent)
        if (placesOf(r.from, true) == 0 && (slot == nullptr || advance(r, now) < slot->count)) slot = &r;
    if (slot == nullptr) slot = &recent.emplace_back();
    *slot = Recent{from, now, 0};
    return *slot;
}

// The address made a connection (whether it gets a place or not).
void countConnection(const ClientAddress &from, int64_t now) {
    Recent &r = recentOf(from, now);
    advance(r, now);
    addUse(r, ConnectionUse);
}

// A place of the address is about to be taken or given up: its use is counted up to now
// with the places it held until then.
void beforePlaceChange(const ClientAddress &from, int64_t now) {
    advance(recentOf(from, now), now);
}

// The command of the request that waits in the place's socket, that its task has not read
// yet, or -1 (nothing, or not all of the header's first two words, or a TLS connection).
// Under load a task runs well after its accept, and the listener accepts a batch in one
// wake-up: a client that sent its request at once must not pass for a silent one.
int64_t waitingCommand(const Place &p) {
    if (p.tls) return -1;
    uint8_t h[8];
    if (::recv(p.socket, h, sizeof h, MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof h)) return -1;
    return getBe32(h + 4);
}

// Whether a whole ClientHello waits in a TLS place's socket, that its task has not read
// yet (as waitingCommand for a plain one). A part of one, or anything else, is no greeting.
bool clientHelloWaiting(const Place &p) {
    return tlsClientHelloArrivedOn(p.socket, nullptr, 0);
}

// The TLS session's report of each protocol message: a place's client has greeted once
// the handshake has read its whole ClientHello (in however many records it came; one
// that came in its first record is noted as it leaves the socket, see ClientHelloWatch).
// Only that is looked for, so the report stops there.
void noteClientHello(int written, int, int contentType, const void *message, size_t size, SSL *tls,
                     void *client) {
    if (written != 0 || contentType != SSL3_RT_HANDSHAKE || size < 1 ||
        *static_cast<const uint8_t *>(message) != SSL3_MT_CLIENT_HELLO)
        return;
    static_cast<UsbSrvdPrcs *>(client)->clientHelloRead = true;
    SSL_set_msg_callback(tls, nullptr);
}

// Marks the places whose clients hold a device or are opening one (under placesMutex;
// each entry is read under its lock, where its holder is alive).
void markHolders() {
    std::vector<const UsbSrvdPrcs *> holding;
    const int count = std::min(usbDeviceCount.load(), UsbDeviceTableSize);
    for (int i = 0; i < count; i++) {
        UsbDevice &e = usbDeviceTable[i];
        bool locked = e.muxIn("markHolders");
        if (e.state.load() == UsbEntryOpened && e.owner != nullptr)
            holding.push_back(UsbSrvdPrcs::of(e.owner));
        if (e.opener != nullptr) holding.push_back(UsbSrvdPrcs::of(e.opener));
        if (locked) e.muxOut();
    }
    for (Place &p : places)
        p.holds = std::find(holding.begin(), holding.end(), p.client) != holding.end();
}

// How far a place's client has come toward an open: a client connects, may greet (a
// hello, or the whole ClientHello of a TLS handshake) and ask what it wants to know, lists
// the devices and opens one. A request or ClientHello waiting in its socket counts as sent.
enum Progress {
    NoProgress = 0, // nothing sent (or a part of a ClientHello), or a request repeated before any list
    Asked = 1,      // a request other than the hello and the list
    Greeted = 2,    // a hello, or a whole ClientHello
    Listed = 3,     // the device list
};

Progress progressOf(const Place &p, uint64_t asked, bool repeated) {
    if (asked == 0 && !p.tls) {
        const int64_t command = waitingCommand(p);
        if (command >= 0) asked = usbCommandBit(static_cast<uint64_t>(command));
    }
    if (asked & usbCommandBit(CmdList)) return Listed;
    if (repeated) return NoProgress;
    // The socket first: the task sets the flag after it has taken the ClientHello from there.
    if ((asked & usbCommandBit(CmdHello)) ||
        (p.tls && (clientHelloWaiting(p) || p.client->clientHelloRead.load())))
        return Greeted;
    return asked != 0 ? Asked : NoProgress;
}

// Under placesMutex, the holders marked: chooses the place to evict, whose client holds no
// device, of that address (or, when null, of the address that holds the most places, so
// that a flood from a few addresses never churns through the places of the others). Between
// addresses with as many places, a newcomer (its place taken within UsbListedTicks, of an
// address that made a few connections at most lately) goes after the others; between
// newcomers the one that has come the shorter way toward an open goes first; of those that
// have come nowhere, one that repeated a question or kept silent past UsbFirstBytesTicks
// before one that has sent nothing yet within that time; then the one whose address used
// more before it connected (in steps of PriorUseStep), then the one that took its place
// first. Between the others the address that used more lately (its connections and the
// time its places were held) goes first. Then, and of one address, a silent client before
// one that spoke, a client that has not just listed before one that has, and the one that
// has gone longest without a request first, a new one counting from its accept. The place
// is given up in the books at once, so that a second choice ranks without it; its client
// is told only by evict (see usbAdmitClient).
// Null when there is none.
//
// The newcomer, and between newcomers its progress, comes before use: a flood from more
// addresses than there are records comes back with no more history than a newcomer has,
// and its fresh places would then rank by their short lives alone, against the newcomer
// that has held its place a few milliseconds longer while it connected and chose its
// device: use decides only between newcomers that came as far (a flood that reconnects
// from its addresses has used more than a newcomer). What a flood's connection shows in its
// first milliseconds (nothing, or one question asked again and again) is not the way a client goes to its
// device; a flood that goes that way as a client does (it greets or lists) stands beside the newcomers.
//
// A newcomer's use now would be its connection and the milliseconds it has held its place,
// halved or not as a second's end fell between its accept and now: that ranked a newcomer
// whose first request was still on its way before the flood's fresher places, one that
// had held its place a few milliseconds longer or had connected after a halving first.
// What its address used before it connected is fixed at the accept; and neither a request
// not yet arrived nor one asked again is a step toward an open, so between newcomers that
// came as far and whose addresses used as much before, the one that has had its place
// longest makes room (a flood's fresh places come and go while a newcomer sends its list).
//
// A client's first bytes follow its connect by the time its program takes to send them,
// which on a loaded machine is tens of milliseconds, longer still for a TLS ClientHello.
// A flood that asks again and again, from fresh addresses, replaces every place in about
// that time: the one taken first went, and a client still about to send was among the
// oldest. A place that repeated its question has shown that it goes nowhere; one that has
// sent nothing yet may still go its way, so for its first bytes' time it makes room only
// after those that showed nothing more. A place that asked once stays above it (a client
// that asks before it lists must keep its place beside a silent flood), and past that time
// its silence shows as much as a repeated question.
Place *chooseIdlest(const ClientAddress *from) {
    const int64_t now = sysTicks();
    // What makes a place go first: more places of its address, then not a newcomer, less
    // progress (of newcomers), not awaiting its first bytes (of newcomers), more use of its address (before
    // it connected, of newcomers; lately, of the others), no request yet (of one address, a client that spoke
    // stays before the silent ones), not listing, idle longer (of newcomers: taken earlier).
    struct Rank {
        long share;
        bool settled;
        Progress progress;
        bool awaited;
        uint32_t recent;
        bool silent;
        bool idle;
        int64_t tick;
        bool before(const Rank &o) const {
            if (share != o.share) return share > o.share;
            if (settled != o.settled) return settled;
            if (!settled && progress != o.progress) return progress < o.progress;
            if (!settled && awaited != o.awaited) return !awaited;
            if (recent != o.recent) return recent > o.recent;
            if (silent != o.silent) return silent;
            if (idle != o.idle) return idle;
            return tick < o.tick;
        }
    };
    Place *idlest = nullptr;
    Rank idlestRank{};
    for (Place &p : places) {
        if (p.evicted || p.holds || (from != nullptr && p.from != *from)) continue;
        // The requests first: the task sets the list's tick before them, so a client seen
        // to have listed is never seen without its list's tick.
        const uint64_t asked = p.client->asked.load();
        const bool repeated = p.client->repeated.load();
        const int64_t listed = p.client->listedTick.load();
        const int64_t last = p.client->lastRequestTick.load();
        const Progress progress = progressOf(p, asked, repeated);
        const bool silent = asked == 0 && (p.tls || progress == NoProgress);
        const bool listing = progress == Listed && (listed < 0 || now - listed <= UsbListedTicks);
        Rank rank{0, true, progress, false, 0, silent, !listing, last};
        if (from == nullptr) {
            rank.share = placesOf(p.from);
            rank.recent = recentUse(p.from, now);
            rank.settled = now - p.taken > UsbListedTicks || rank.recent >= FewConnectionsUse;
            if (!rank.settled) {
                rank.awaited = asked == 0 && progress == NoProgress && now - p.taken < UsbFirstBytesTicks;
                rank.recent = p.prior / PriorUseStep;
                rank.silent = rank.idle = false;
                rank.tick = p.taken;
            }
        }
        if (idlest == nullptr || rank.before(idlestRank)) {
            idlest = &p;
            idlestRank = rank;
        }
    }
    if (idlest == nullptr) return nullptr;
    beforePlaceChange(idlest->from, now);
    idlest->evicted = true;
    return idlest;
}

// A chosen place is kept after all (the newcomer's task did not start): its address counts
// it as held again from now.
void keepChosen(Place &p) {
    beforePlaceChange(p.from, sysTicks());
    p.evicted = false;
}

// Tells a chosen place's client that it lost its place. The task sees its stream end, in
// its wait or in its handshake, and ends; a wait that does not watch the stream (an open
// that waits for the device's holder) looks at the flag. The client is alive while it has
// its place.
void evict(Place &p) {
    p.client->evicted = true;
    ::shutdown(p.socket, SHUT_RDWR);
}

// The device table's call when an opened device is unplugged: its owner takes it.
bool takeFromClient(UsbDevice &e) {
    bool locked = e.muxIn("takeFromClient");
    bool held = e.state.load() == UsbEntryOpened && e.owner != nullptr;
    if (held) UsbSrvdPrcs::of(e.owner)->requestTake(static_cast<int>(&e - usbDeviceTable), true);
    if (locked) e.muxOut();
    return held;
}

} // namespace

std::string usbLastCipher() {
    std::lock_guard<std::mutex> guard(cipherMutex);
    return lastCipher;
}

void usbNoteCipher(TcpConnection *connection) {
    char text[140];
    if (connection == nullptr || !connection->cipherDescription(text, sizeof text)) return;
    std::lock_guard<std::mutex> guard(cipherMutex);
    std::memcpy(lastCipher, text, sizeof lastCipher);
    lastCipher[sizeof lastCipher - 1] = '\0';
}

bool usbAdmitClient(UsbSrvdPrcs *client) {
    // A task made without its pipe or epoll set (the process is out of descriptors) cannot
    // run: it is refused before it could cost another client its place.
    if (client == nullptr || !client->usable() || client->connection == nullptr ||
        client->connection->socket < 0)
        return false;
    const int ports = std::max(portCount(), 1);
    const int cap = 2 * ports + 1, share = ports + 1;
    const ClientAddress from(client->connection->peer);
    std::unique_lock<std::mutex> guard(placesMutex);
    const uint32_t prior = recentUse(from, sysTicks());
    countConnection(from, sysTicks());
    // An evicted client's task goes on until it sees its stream end. Those tasks must not
    // pile up behind a flood that makes connections faster than they end: with twice the
    // cap of client threads still there, a new connection waits for one of them to end,
    // and is refused when none does in time.
    const auto until = std::chrono::steady_clock::now() + EndingWait;
    for (;;) {
        reapClientThreads();
        if (clientThreads.size() < static_cast<size_t>(2 * cap)) break;
        if (std::chrono::steady_clock::now() >= until) return false;
        placeLeft.wait_for(guard, EndingStep);
    }
    // The place's own descriptor of the socket, made before anyone is chosen to make room.
    const int socket = ::fcntl(client->connection->socket, F_DUPFD_CLOEXEC, 0);
    if (socket < 0) return false;
    // Those who make room are chosen first and told only once the new task runs: a newcomer
    // whose task cannot start takes no one's place.
    Place *chosen[2] = {};
    int count = 0;
    auto makeRoom = [&](const ClientAddress *of) {
        Place *p = chooseIdlest(of);
        if (p != nullptr) chosen[count++] = p;
        return p != nullptr;
    };
    long all = std::count_if(places.begin(), places.end(), [](const Place &p) { return !p.evicted; });
    // Who holds a device matters only when room must be made.
    const bool full = all >= cap || placesOf(from, true) >= share;
    if (full) markHolders();
    bool room = true;
    if (full && placesOf(from) >= share) {
        room = makeRoom(&from);
        all--;
    }
    if (room && all >= cap) room = makeRoom(nullptr);
    // The session reports its handshake's messages on the client's task, which has not
    // started yet.
    if (SSL *tls = client->connection->tls) {
        SSL_set_msg_callback(tls, &noteClientHello);
        SSL_set_msg_callback_arg(tls, client);
    }
    // Started under the places' lock: the task cannot end, and free its object, before its
    // thread is noted (it leaves its place under the same lock).
    if (!room || client->start(0x8000, true) < 0) {
        for (int i = count - 1; i >= 0; i--)
            keepChosen(*chosen[i]);
        ::close(socket);
        return false;
    }
    for (int i = 0; i < count; i++)
        evict(*chosen[i]);
    beforePlaceChange(from, sysTicks());
    places.push_back(
        Place{client, socket, from, false, sysTicks(), prior, client->connection->tls != nullptr, false});
    clientThreads.push_back(client->thread);
    return true;
}

bool usbStartClient(TcpConnection *connection) {
    // Made and started under a launch: a stop's kill in between would free the task
    // before its start. A kill therefore also waits while the admission waits for an
    // ending client thread (EndingWait at most).
    TaskLaunch launch;
    auto *client = new UsbSrvdPrcs(connection);
    if (usbAdmitClient(client)) return true;
    delete client;
    return false;
}

void usbReapClients() {
    std::lock_guard<std::mutex> guard(placesMutex);
    reapClientThreads();
}

void usbJoinClientThreads() {
    std::lock_guard<std::mutex> guard(placesMutex);
    for (pthread_t t : clientThreads)
        pthread_join(t, nullptr);
    clientThreads.clear();
}

void usbLeavePlace(UsbSrvdPrcs *client) {
    std::lock_guard<std::mutex> guard(placesMutex);
    for (auto it = places.begin(); it != places.end(); ++it) {
        if (it->client != client) continue;
        if (!it->evicted) beforePlaceChange(it->from, sysTicks());
        ::close(it->socket);
        places.erase(it);
        placeLeft.notify_all();
        return;
    }
}

int usbPortSensor(unsigned productId, int port) {
    if (port < 1 || port > UsbMaxPorts) return -1;
    if (productId == 294) {
        static const int map[8] = {0, 0, 1, 1, 0, 0, 1, 1};
        return port <= 8 ? map[port - 1] : -1;
    }
    if (productId == 295) return (port - 1) / 5;
    return -1;
}

void usbSendNotice(int entryNumber, int reason, uint32_t value) {
    UsbDevice *e = usbEntry(entryNumber);
    if (e == nullptr) return;
    uint8_t msg[MessageSize + 8];
    putBe32(msg, 1);
    putBe32(msg + 4, MsgNotice);
    putBe32(msg + 8, 0);
    putBe32(msg + 12, 8);
    msg[16] = static_cast<uint8_t>(entryNumber);
    bool locked = e->muxIn("notice");
    msg[17] = static_cast<uint8_t>(e->port);
    msg[18] = static_cast<uint8_t>(reason);
    msg[19] = MsgNotice;
    putBe32(msg + 20, value);
    // The owner writes it between two requests: its stream is its own.
    if (e->state.load() == UsbEntryOpened && e->owner != nullptr)
        UsbSrvdPrcs::of(e->owner)->queueMessage(msg, sizeof msg);
    if (locked) e->muxOut();
}

int release_port_devices(int port, int reason) {
    bool noticed = false;
    const int count = std::min(usbDeviceCount.load(), UsbDeviceTableSize);
    for (int i = 0; i < count; i++) {
        UsbDevice &e = usbDeviceTable[i];
        // Only devices a client holds are released: a present one has nothing to undo.
        if (e.state.load() != UsbEntryOpened || e.port != port) continue;
        // The deactivation counts once: the client's later close or end of session
        // finds it undone already.
        usbDeviceDeactivated(e);
        if (!noticed) {
            usbSendNotice(i, reason, 0);
            noticed = true;
        }
        bool locked = e.muxIn("release_port_devices");
        if (e.state.load() == UsbEntryOpened && e.owner != nullptr) {
            e.resetPending = 1;
            UsbSrvdPrcs::of(e.owner)->wake();
        }
        if (locked) e.muxOut();
    }
    return 1;
}

// ---- UsbSrvd ------------------------------------------------------------------------

UsbSrvd::UsbSrvd() : Task("UsbSrvd") {
    for (auto &pair : records)
        for (EpollRecord &r : pair)
            r = EpollRecord{};
    usbDeviceHooks().takeFromClient = &takeFromClient;
    usbInstallEventHooks();
    usbInstallTransferHooks();
    startUsbDeviceLayer();
}

UsbSrvd::~UsbSrvd() {
    closeListeners();
    // Entries a client still holds are its own to give up.
    const int count = std::min(usbDeviceCount.load(), UsbDeviceTableSize);
    for (int i = 0; i < count; i++)
        if (usbDeviceTable[i].state.load() != UsbEntryOpened) usbDeviceTable[i].clear();
}

uint32_t UsbSrvd::onMessage(const TaskMsg &msg) {
    if (msg.flags & MsgConfigChanged) relisten = true;
    return msg.flags & ~MsgConfigChanged;
}

void UsbSrvd::updateListeners() {
    ptable();
    const bool secureOnly = p_zqn_sec->isOn();
    const int ports[2] = {secureOnly ? 0 : p_zqn_port->value(), p_zqn_sslport->value()};
    NetInterface *iface = &mainInterface();
    slotCount = std::min(portCount() + 2, MaxSlots);
    for (int slot = 0; slot < MaxSlots; slot++) {
        for (int k = 0; k < 2; k++) {
            const ListenSpec spec =
                slot < slotCount ? TcpConnection::listenSpec(ports[k], iface, slot) : ListenSpec();
            ListenSlot &l = listeners[slot][k];
            // A client queued on a listener that is closed is served as any other.
            const ListenSlot::Take take = [this](TcpConnection *client) { admit(client); };
            const ListenSlot::Retire retire = [this, slot, k](TcpConnection *old) {
                epollDel(old->socket);
                records[slot][k] = EpollRecord{};
            };
            if (l.update(this, spec, k == 1, take, retire) && l.get() != nullptr) watchListener(slot, k);
        }
    }
    settleListeners();
}

void UsbSrvd::watchListener(int slot, int k) {
    ListenSlot &l = listeners[slot][k];
    records[slot][k] = EpollRecord{this, &UsbSrvd::onAccept, l.socket()};
    if (epollAdd(&records[slot][k], restingUntil_ ? 0u : static_cast<uint32_t>(EPOLLIN)) != 0) {
        // Not watched, it would only queue clients: it is made again at the next try.
        l.drop(errno, k == 1, [this](TcpConnection *client) { admit(client); });
        records[slot][k] = EpollRecord{};
    }
}

void UsbSrvd::settleListeners() {
    // A listener whose port another listener of this server gave up later in the same
    // pass (the two ports swapped) is made now; one whose port another program holds is
    // tried again later.
    bool missing = false;
    for (int slot = 0; slot < MaxSlots; slot++)
        for (int k = 0; k < 2; k++) {
            ListenSlot &l = listeners[slot][k];
            if (l.retry(this)) watchListener(slot, k);
            l.report(k == 0 ? "USB server" : "USB server (TLS)");
            missing = missing || l.missing();
        }
    retry_.after(missing);
}

void UsbSrvd::closeListeners() {
    for (int slot = 0; slot < MaxSlots; slot++)
        for (int k = 0; k < 2; k++) {
            if (listeners[slot][k].get() == nullptr) continue;
            epollDel(listeners[slot][k].socket());
            listeners[slot][k].close();
            records[slot][k] = EpollRecord{};
        }
}

int UsbSrvd::onAccept(EpollRecord *record, uint32_t) {
    if (record == nullptr || record->owner == nullptr) return 0;
    auto *self = static_cast<UsbSrvd *>(record->owner);
    for (int slot = 0; slot < self->slotCount; slot++)
        for (int k = 0; k < 2; k++)
            if (TcpConnection *l = self->listeners[slot][k].get();
                l != nullptr && l->socket == record->descriptor)
                self->accept(l, k == 1);
    return 0;
}

void UsbSrvd::accept(TcpConnection *listener, bool tls) {
    // Every client that waits, up to a batch a wake-up: under a flood of connections the
    // listening queue would otherwise overflow between two wake-ups, and a client
    // whose connection attempt is dropped retries only a second later.
    for (int n = 0; n < AcceptBatch; n++) {
        if (!listener->wait4read(0, nullptr, false)) return;
        TcpConnection *c = listener->acceptPending(tls);
        if (c == nullptr) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) rest();
            return;
        }
        admit(c);
    }
}

void UsbSrvd::admit(TcpConnection *c) {
    c->set_nagleon();
    if (p_tcp_maxseg->value() > 0) c->set_maxseg(p_tcp_maxseg->value());
    // No place for it, or no task: closed at once (no message to the peer).
    usbStartClient(c);
}

void UsbSrvd::watchListeners(uint32_t events) {
    for (int slot = 0; slot < MaxSlots; slot++)
        for (int k = 0; k < 2; k++)
            if (listeners[slot][k].get() != nullptr) epollMod(&records[slot][k], events);
}

void UsbSrvd::rest() {
    // Every listener rests: the descriptors are the process's, not one listener's.
    restingUntil_ = std::chrono::steady_clock::now() + AcceptRest;
    watchListeners(0);
}

int UsbSrvd::waitMs() {
    // A listener due to be tried again shortens the wait.
    const int retryMs = retry_.msLeft();
    const int limit = retryMs < 0 ? 1000 : std::min(retryMs, 1000);
    if (!restingUntil_) return limit;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*restingUntil_ - std::chrono::steady_clock::now());
    if (left.count() > 0) return static_cast<int>(std::min<int64_t>(left.count(), limit));
    // The rest is over: a connection still queued wakes the next wait at once.
    restingUntil_.reset();
    watchListeners(EPOLLIN);
    return 0;
}

void UsbSrvd::powerLimitCheck(int *converted, int *powered) {
    const unsigned product = productParams().productId;
    const int sensors = product == 294 ? 2 : 4;
    const int ports = portCount();
    const uint32_t now = static_cast<uint32_t>(sysTicks());
    bool switchedOff = false;
    for (int s = 0; s < sensors; s++) {
        long reading = 0;
        if (!readIntFile(reading, sysPath(sensorFiles[s]), false)) continue;
        const long value = (reading + 500) / 1000;
        converted[s] = static_cast<int>((value * 12 + 50) / 100);
        powered[s] = 0;
        for (int port = 1; port <= ports; port++)
            if (usbPortSensor(product, port) == s && usbPortCounter[port - 1] != 0) powered[s]++;
        const long limit = product == 294 ? 600 : s == 0 ? 2000 : s == 1 ? 970 : 800;
        if (value < limit) {
            belowLimit_[s] = true;
            continue;
        }
        if (belowLimit_[s]) {
            belowLimit_[s] = false; // one reading of grace
            continue;
        }
        const int count = std::min(usbDeviceCount.load(), UsbDeviceTableSize);
        for (int i = 0; i < count; i++) {
            UsbDevice &e = usbDeviceTable[i];
            if (e.state.load() == UsbEntryEmpty || e.port < 1 || e.port > ports) continue;
            if (usbPortSensor(product, e.port) != s) continue;
            const uint32_t age = (now - e.connectTick) / 100;
            if (age < 61 || age >= 120) continue;
            const int port = e.port;
            if (e.state.load() == UsbEntryOpened) release_port_devices(port, 2);
            if (moniEnabled(MoniErr | MoniUpo))
                mprintf(
                    MoniErr | MoniUpo, __FILE__, __LINE__,
                    "USB port: USB device (%s / %s / %s) at USB port %d consumes too much power. USB port "
                    "has been switched off for protection.",
                    e.manufacturer, e.product, e.serial, port);
            char text[256];
            std::snprintf(text, sizeof text,
                          getmuText("USB port:%d with Device %s %s is switched off due to power limits."),
                          port, e.manufacturer, e.product);
            if (notifyAddEvent(4096, port, text) != 0) notify_post_event(4096, -1);
            if (Param *power = ptable().find("zqn_ppwr_", 9, port)) {
                power->setFromText("fail", -1);
                ptable().saveIfChanged();
            }
            gpioDevice().setPortLed(port - 1, 0, 0);
            gpioDevice().setPortLed(port - 1, 2, 4);
            switchedOff = true;
        }
    }
    if (switchedOff && (static_cast<uint32_t>(p_sw_features->value()) & 0x100000)) gpioDevice().beep(1);
}

void UsbSrvd::run() {
    GpioDevice &board = gpioDevice();
    if (board.isOpen()) {
        // The ports go on once the board has started, but the server comes up anyway.
        for (int64_t waited = 0; !board.initialised.load() && waited < BoardWaitTicks; waited += 25)
            wait(25);
    }
    TaskMsg on{0, MsgPortsOn, 0, 0};
    postByName("GPio", on);
    updateListeners();

    const unsigned product = productParams().productId;
    const bool sensorBoard = product == 287 || product == 294 || product == 295 || product == 307;
    int64_t lastHeat = 0, lastMinute = 0, lastHour = 0;
    bool heatDone = false, minuteDone = false, hourDone = false;
    int values[3][4] = {};
    for (;;) {
        epollWait(waitMs());
        usbReapClients();
        const int64_t now = sysTicks();
        if (sensorBoard && (!heatDone || now - lastHeat > HeatTicks)) {
            heatDone = true;
            lastHeat = now;
            heatControl(values[0]);
            if (!minuteDone || now - lastMinute > MinuteTicks) {
                minuteDone = true;
                lastMinute = now;
                if (product == 294 || product == 295) powerLimitCheck(values[1], values[2]);
                if (!hourDone || now - lastHour > HourTicks) {
                    hourDone = true;
                    lastHour = now;
                    sysStatLog(StatSys, values[0], values[1], values[2]);
                }
            }
        }
        // Only the listeners whose settings changed are made again.
        if (relisten.exchange(false))
            updateListeners();
        else if (retry_.due())
            settleListeners();
    }
}
