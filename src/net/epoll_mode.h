#ifndef ZOR_NET_EPOLL_MODE_H
#define ZOR_NET_EPOLL_MODE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// Listener start signal: set by the epoll thread once the listener set-up has
// run (also when it failed); the node map's seed registration waits for it
// under the mutex.
namespace global
{
inline bool g_ListenThreadInited = false;
inline std::mutex g_mutexListenThread;
inline std::condition_variable g_condListenThread;
}  // namespace global

// Event mask of every connection and of the listener: readable, writable,
// edge-triggered (EPOLLIN | EPOLLOUT | EPOLLET).
inline constexpr uint32_t kEpollConnectionEvents = 0x80000005u;

// The epoll thread: owns the listener, accepts connections and turns socket
// readiness into "ReadQueue" and "WriteQueue" entries. Reached as
// MagicSingleton<EpollMode>. The set calls may run on any thread.
class EpollMode : public std::enable_shared_from_this<EpollMode>
{
public:
    static constexpr int kMaxEvents = 100000;
    static constexpr int kWaitMs = 1000;
    static constexpr int kEpollSizeHint = 100000;
    static constexpr int kListenBacklog = 1000;
    static constexpr int kOpenFileLimit = 100000;

    EpollMode() = default;
    ~EpollMode();

    // Starts the detached epoll thread on the configured server port. Call
    // once. Always true.
    bool EpoolModeStart();
    // The same on the given port; 0 lets the system choose one (see ListenPort).
    bool EpoolModeStart(int port);

    // Thread body: listener set-up, start signal, then the event loop.
    static void EpollWork(EpollMode* epmd);

    // Creates the epoll set and the listener and adds it. false (logged
    // "EpollMode error") when the epoll set cannot be made.
    bool InitListen();

    // The event loop; returns within one wait of EpollStop.
    void EpollLoop();

    // Adds fd to the epoll set with the mask; false when that fails (also when
    // fd is in the set already).
    bool EpollLoop(int fd, int events);
    // Removes fd from the epoll set; false when that fails.
    bool DeleteEpollEvent(int fd);

    // Ends the loop within about one wait. A stopped loop is not restarted.
    void EpollStop();

    // true once the epoll thread has ended (after EpollStop, or a failed set-up).
    bool LoopEnded() const { return _loopEnded.load(); }

    // The port the listener is bound to, 0 before the set-up has run or when it failed.
    uint16_t ListenPort() const { return _listenPort.load(); }

private:
    void _Accept();
    void _KeyOfSocket(int fd, uint32_t& ip, uint16_t& port);

    std::atomic<int> _epollFd{-1};
    std::thread _refreshThread;
    int _fdSer = -1;
    std::atomic<bool> _running{true};
    int _port = -1;
    std::atomic<uint16_t> _listenPort{0};
    std::atomic<bool> _loopEnded{false};
};

#endif
