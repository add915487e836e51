// The USB server's tasks: "UsbSrvd" listens on the USB-server ports of the main
// interface and every IP VLAN (plain TCP and TLS), starts one "UsbSrvdPrcs" task per
// client, and runs the periodic heat control, power-limit check and statistics record.
// A "UsbSrvdPrcs" task serves one connection: it reads the requests, runs their
// handlers, reaps the URBs of the devices its client opened, and when the client goes
// releases every device it still holds.
//
// Ownership: an opened device (entry state 3) belongs to the client task that opened
// it. Only that task touches the entry's usbfs file, its transfers and its epoll
// record, and only it writes to its connection. Other tasks that need an owned device
// (another client opening it, the hot-plug listener when it goes, a port release) ask
// the owner through requestTake/requestReset and a wake-up message; the owner acts at
// the next point between two requests. While an entry is opened its owner's task is
// alive: the task gives up its entries under their locks before it ends, so whoever
// holds an entry's lock may reach the owner through it.
#pragma once

#include "core/listener.h"
#include "core/task.h"
#include "core/tcp.h"
#include "usbserver/usb_hello.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/uio.h>
#include <vector>

class UsbDevice;

// The message flag by which other tasks wake a client task for work they queued.
constexpr uint32_t MsgUsbWork = 0x100;

// Time-out of every payload read and reply write.
constexpr int UsbIoTimeoutMs = 10000;
// A connection must have sent its first request (its TLS handshake included) this long
// after the accept (ticks), or it is closed: silent connections would otherwise hold
// places of the client cap until the heartbeat's idle limit.
constexpr int64_t UsbFirstRequestTicks = 1000;
// A client that listed the devices this recently (ticks) is taken to be opening one, and
// makes room at the client cap only after the others.
constexpr int64_t UsbListedTicks = 300;
// A new connection that has sent nothing yet is taken, this long after its accept (ticks),
// to have its first bytes on their way (a client's TLS ClientHello or first request): at
// the client cap it makes room only after the newcomers that have shown nothing more than
// a repeated question or a silence beyond this time.
constexpr int64_t UsbFirstBytesTicks = 50;
// The bit of a command in UsbSrvdPrcs::asked.
constexpr uint64_t usbCommandBit(uint64_t command) {
    return uint64_t{1} << (command < 63 ? command : 63);
}

class UsbSrvdPrcs : public Task {
public:
    explicit UsbSrvdPrcs(TcpConnection *connection);
    ~UsbSrvdPrcs() override;
    void run() override;
    uint32_t onMessage(const TaskMsg &msg) override;

    // ---- the stream -------------------------------------------------------------
    // Reads exactly n bytes, each wait up to timeoutMs: n, or TcpReadTimedOut,
    // TcpPeerClosed, TcpHardError.
    int readExact(void *memory, size_t n, int timeoutMs = UsbIoTimeoutMs);
    // Reads and drops n bytes (the rest of a request that is not used): 0 or an error.
    int skip(uint64_t n, int timeoutMs = UsbIoTimeoutMs);
    // Bytes of the stream already read (or decrypted) and not yet taken.
    bool inputWaiting() const;
    // Writes all of the vector: the total, or TcpWriteTimedOut / TcpHardError.
    int sendAll(const iovec *iov, int count, int timeoutMs = UsbIoTimeoutMs);
    int sendAll(const void *data, size_t n, int timeoutMs = UsbIoTimeoutMs);

    // ---- work asked for by other tasks (call under the entry's lock) -------------
    // Queues one server message (0x11, 0x13) for the client; sent between requests.
    void queueMessage(const uint8_t *bytes, size_t n);
    // Asks the owner to take the entry's device from its client (another client
    // opens it, or it was unplugged: removed). Called under the entry lock.
    void requestTake(int entryNumber, bool removed);
    // Wakes the task so it looks at the entry's reset-pending flag now.
    void wake();

    // The entries this client holds (state 3, owner = record), in the order opened.
    std::vector<int> owned;

    TcpConnection *connection;
    UsbSrvClient *record = nullptr;
    // The session must end (a handler failed, the peer went).
    bool ending = false;
    // The client has sent its first request: from then on only the heartbeat's idle
    // limit applies.
    bool greeted = false;
    // Milliseconds left for the first request (0 when the time is up).
    int firstRequestLeftMs() const;
    // Tick of the client's last request, or of its accept before the first: at the
    // client cap the connection idle longest makes room, and a new one counts as busy
    // as its accept is recent (it has the first request's time to speak).
    std::atomic<int64_t> lastRequestTick{0};
    // The requests the client has sent, a bit per command (commands from 63 on share the
    // last bit): at the client cap, how far a new client has come toward an open.
    std::atomic<uint64_t> asked{0};
    // Set when the client sends a request it sent before while it has never listed the
    // devices: a connection that repeats itself is not on its way to an open.
    std::atomic<bool> repeated{false};
    // Tick of the client's last device list (-1 before the first): a client lists, then
    // opens, and one that has just listed is about to open (see usbAdmitClient).
    std::atomic<int64_t> listedTick{-1};
    // Set when the client's whole ClientHello has arrived and its socket no longer holds
    // it: at the client cap, the greeting of a TLS client (see usbAdmitClient).
    std::atomic<bool> clientHelloRead{false};
    // Tick of the current loop pass.
    int64_t now = 0;
    // Set (under the places' lock) when the client cap took this connection's place: its
    // socket is shut down, and a wait that does not watch it ends at the next look.
    std::atomic<bool> evicted{false};
    // The client is gone: its place was taken, or its peer closed or broke the stream.
    // What it asked for may then take nothing from anyone (an open that waits for the
    // device's holder gives up).
    bool lost() const;

    // The session of an opened entry's owner record (valid under the entry's lock).
    static UsbSrvdPrcs *of(UsbSrvClient *owner) { return static_cast<UsbSrvdPrcs *>(owner->ownerTask); }

    // Runs the work queued by other tasks: server messages, take and reset requests,
    // and (at most once a second, or when asked) the reset pass.
    void doWork(bool resetPass);
    // Gives up every device the client holds (end of the session).
    void releaseAll();

    // Takes the opened entry from this client: its transfers end with their final
    // replies, its file closes, the client gets the device-removed message.
    void takeDevice(int entryNumber, bool removed);
    // Resets the entry's device and closes it (reset pass).
    void resetDevice(int entryNumber);
    // Closes the entry's usbfs file: its epoll record goes (after the current batch),
    // the kernel kills its URBs, its transfers are freed, and no configuration counts
    // as current.
    void closeDeviceFile(UsbDevice &entry);
    // The entry is no longer this client's: state 2, no owner (under its lock).
    void giveUp(int entryNumber, bool removed);
    // Removes a usbfs record from the epoll set; it is freed after the current batch.
    void retire(UsbSrvClient *&record);

private:
    // Writes the server messages other tasks queued, in the order queued.
    void sendQueuedMessages();
    // Dispatches requests while input is waiting, at most a batch; false when the
    // session must end.
    bool dispatchSome();
    static int onClientEvent(UsbSrvClient *record, uint32_t events);
    // Waits for the socket (POLLIN or POLLOUT) or the task's pipe; the pipe's
    // messages are handled. 1 ready, 0 message only, TcpReadTimedOut/TcpWriteTimedOut
    // on time-out, TcpHardError.
    int waitSocket(short events, int timeoutMs);
    // One read of at most n bytes (TLS or plain): the count, or an error.
    int rawRead(void *memory, size_t n, int timeoutMs);
    int writePlain(const iovec *iov, int count, int timeoutMs);
    int writeTls(const void *data, size_t n, int timeoutMs);
    // Sends the TLS records gathered in the session's write buffer.
    int flushTls(int timeoutMs);
    // Before the handshake: records are read ahead into a buffer, many a system call;
    // the ClientHello is noted as it leaves the socket.
    void readTlsAhead();
    ClientHelloWatch helloWatch_;
    // After it: records are gathered in a write buffer, several a system call.
    void gatherTlsWrites();

    // Plain streams read requests through this buffer, many small ones a system call;
    // the OUT data behind a request header that it also took is copied out of it, so it
    // is kept small (data of a quarter of it and more is read straight into place).
    static constexpr size_t InputSize = 4096;
    uint8_t *input_;
    size_t inStart_ = 0;
    size_t inEnd_ = 0;
    static constexpr size_t StageSize = 16384;
    uint8_t *stage_ = nullptr; // TLS: small pieces gathered into one record
    // TLS: the write buffer has room for a 64 KiB reply's records (at most 16 KiB of
    // data a record, and its header, tag and padding); the read buffer for 16 records,
    // so that a stream of large OUT transfers is read about 256 KiB a system call.
    static constexpr int TlsRecordRoom = 16384 + 256 + 5;
    static constexpr int TlsBatchSize = 5 * TlsRecordRoom;
    static constexpr int TlsReadAheadSize = 16 * TlsRecordRoom;
    bool tlsGathered_ = false;

    std::mutex workMutex_;
    std::vector<std::vector<uint8_t>> messages_;
    std::atomic<bool> workWaiting_{false};
    int64_t lastResetPass_ = 0;
    bool resetPassDone_ = false;
    bool looping_ = false;
    int64_t acceptTick_ = 0;
    // The loop's clock: the board's tick counter, a device request on the board, is read
    // at most once a tick (10 ms by the monotonic clock, which costs no request); the
    // loop times the reset pass (a second), the idle limit (seconds) and the requests
    // (the client cap ranks by them) with it, and a busy client passes it many thousand
    // times a second.
    static constexpr int64_t TickMs = 10;
    int64_t nowReadMs_ = -1;
    void updateNow();
    std::vector<UsbSrvClient *> retired_;
    void freeRetired();
};

class UsbSrvd : public Task {
public:
    // Sizes the device table for the product, prepares the usbfs tree and starts the
    // hot-plug listener.
    UsbSrvd();
    ~UsbSrvd() override;
    void run() override;
    uint32_t onMessage(const TaskMsg &msg) override;

    // Brings every listener to what the settings describe now: one whose port, family,
    // device, address and segment size stay is kept, the others are made again.
    void updateListeners();
    // Makes the wanted listeners that have none, tells what changed in the monitoring
    // log, and plans the next try while one is still missing.
    void settleListeners();
    void closeListeners();

    // Interface slots: 0 the main interface, 1.. the IP VLANs; in each the plain and the
    // TLS listener.
    static constexpr int MaxSlots = 22;
    int slotCount = 0;
    ListenSlot listeners[MaxSlots][2];
    EpollRecord records[MaxSlots][2];
    std::atomic<bool> relisten{false};

private:
    // Puts a listener just made into the task's wait.
    void watchListener(int slot, int k);
    static int onAccept(EpollRecord *record, uint32_t events);
    void accept(TcpConnection *listener, bool tls);
    // Gives an accepted connection a client task, or closes it.
    void admit(TcpConnection *connection);
    // Sets the events every listener's record waits for (EPOLLIN, or 0 while resting).
    void watchListeners(uint32_t events);
    // Takes the listeners out of the task's wait for a moment (accept failed for lack of
    // descriptors or memory); waitMs puts them back once it has passed.
    void rest();
    // The time-out of the task's next wait: a second, or what is left of a rest, or of
    // the time to the next try of a listener that could not be made.
    int waitMs();
    std::optional<std::chrono::steady_clock::time_point> restingUntil_;
    ListenRetry retry_;
    // The minute's power-limit check (products 294 and 295).
    void powerLimitCheck(int *converted, int *powered);

    bool belowLimit_[4] = {};
};

// The places of the client cap, one per connection served: twice the number of ports
// and one more, at most the number of ports and one more for one client address (an
// IPv6 /64 counts as one, a link-local address as itself, see ClientAddress; a place
// whose client holds a device counts for the whole only).
// A new connection takes a place; when its address has all of its share, or the server
// all of its places, a connection that holds no device makes room: of that address, or
// else of the address with the most places. Then a newcomer (connected within
// UsbListedTicks, from an address that made a few connections at most lately) goes after
// the others, and between newcomers the one that has come the shorter way toward an open
// goes first: nothing sent, or a request repeated before any list; a request; a hello or
// the whole ClientHello of a TLS client; the device list (what waits in its socket, not read
// yet, counts as sent); of those that sent nothing or repeated a request, one that has sent
// nothing yet within UsbFirstBytesTicks of its accept after the others; between newcomers
// that came as far, the one whose address used more before it connected (in steps of half
// a connection), then the one that took its place first. Between the others, the address with the most use
// lately, connections made and places held (a flood from many addresses churns through its own places,
// whether it reconnects or holds them, and one who has just connected goes last); among those, a silent one,
// then one that has not just listed (UsbListedTicks) before one that has, then the one that has gone longest
// without a request (a new one counting from its accept). Its socket is shut down, which ends its task.
// usbAdmitClient takes the place and starts the client's task (joinable: its thread counts
// until joined). Whoever makes room is told only once that task runs: a client whose task
// was made without its pipe or epoll set (the process is out of descriptors), or whose
// thread cannot be made, takes no one's place. False when it has no place or no task; the
// caller deletes it then, which closes the new connection.
// An evicted client's task goes on until it sees its stream end: while twice the cap of
// client threads are still there (ended ones not yet joined among them), a new connection
// waits a moment for one to end and is refused if none does. The server therefore never
// runs more client threads than twice its cap; the one connection between its accept and
// its place has a task object and descriptors but no thread yet.
bool usbAdmitClient(UsbSrvdPrcs *client);
// Makes the task of an accepted connection and admits it (usbAdmitClient), under one
// TaskLaunch; false when it was refused, the connection then closed with its task.
bool usbStartClient(TcpConnection *connection);
// Joins the client threads that have ended.
void usbReapClients();
// Joins every client thread, at the end of the process once no task thread runs any
// more (the server task that joined them may have ended before them).
void usbJoinClientThreads();
// Gives the client's place back (its task ends); nothing when it has none.
void usbLeavePlace(UsbSrvdPrcs *client);

// Counts shared with the status pages.
extern std::atomic<int> usbRunningLoops;
// The negotiated cipher of the last TLS client, for the web pages.
std::string usbLastCipher();
void usbNoteCipher(TcpConnection *connection);

// The port of each power sensor's ports (product 294 and 295), 0-based sensor index
// for ports 1 to 20; -1 when the port has no sensor.
int usbPortSensor(unsigned productId, int port);

// Releases every opened device of the port (deactivation, reset at the owner's next reset
// pass) and sends the owner of the first one the notice of that reason. Returns 1.
int release_port_devices(int port, int reason);
// Sends the owner of the entry the notice message (reason, value); nothing when the
// entry is not opened.
void usbSendNotice(int entryNumber, int reason, uint32_t value);
