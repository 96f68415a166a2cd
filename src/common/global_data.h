#ifndef ZOR_COMMON_GLOBAL_DATA_H
#define ZOR_COMMON_GLOBAL_DATA_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// One open wait: the asker parks on it while the answers of the peers it asked
// arrive on other threads. Everything but the mutex and condition variable is
// guarded by `_mutex`.
class GlobalData
{
public:
    GlobalData() = default;
    GlobalData(const std::string& id, uint32_t count, uint32_t timeoutSeconds)
        : _id(id), _count(count), _timeout(timeoutSeconds)
    {
    }

private:
    friend class GlobalDataManager;

    std::string _id;
    uint32_t _count = 0;
    uint32_t _timeout = 0;
    std::mutex _mutex;
    std::condition_variable _cond;
    std::vector<std::string> _answers;    // in arrival order
    std::set<std::string> _expectedIds;   // registered peers that have not answered yet
    bool _expired = false;                // ExpireWait: the time-out counts as passed
};

// The registry of open waits, keyed by message id. Asking side: CreateWait,
// AddResNode per asked peer, the sends, then WaitData. Answering side: AddWaitData
// from each answer's handler. Every operation may be called from any thread; the
// registry mutex and a wait's mutex are never held together.
class GlobalDataManager
{
public:
    // The process-wide registry, created on first use and kept until exit.
    static GlobalDataManager& GetGlobalDataManager();

    // Opens a wait for `count` answers with a time-out of `timeoutSeconds` and writes
    // its message id (64 lower-case hex characters, distinct from every open wait's)
    // into `outMsgId`. Always true.
    bool CreateWait(uint32_t timeoutSeconds, uint32_t count, std::string& outMsgId);

    // Registers `nodeId` as a peer whose answer the wait expects (a set: adding it
    // twice keeps one entry). true when added; false when no such wait is open.
    bool AddResNode(const std::string& msgId, const std::string& nodeId);

    // Stores the answer of `nodeId` for the wait `msgId`; each registered peer
    // answers at most once. true when stored; false when no such wait is open (no
    // log), or when `nodeId` is not (or no longer) expected (logged "not found ...").
    // Wakes the waiter once the expected count is reached.
    bool AddWaitData(const std::string& msgId, const std::string& nodeId, const std::string& data);

    // Blocks until the expected count of answers is in or the time-out has passed,
    // replaces `outData` with the answers in arrival order and removes the wait.
    // true when at least the expected count arrived; false on time-out (with the
    // answers that did arrive) or when no such wait is open (`outData` untouched).
    bool WaitData(const std::string& msgId, std::vector<std::string>& outData);

    // Ends the wait `msgId` as if its time-out had passed: its WaitData (running or
    // still to come) returns at once with what arrived. For an asker that is shutting
    // down. true when such a wait is open.
    bool ExpireWait(const std::string& msgId);

    // Number of open waits.
    size_t WaitCount();
    // Removes every open wait, each ended as by ExpireWait so that its asker returns at
    // once with what arrived instead of sleeping out its time-out.
    void ClearWaits();

private:
    std::shared_ptr<GlobalData> _Find(const std::string& msgId);

    std::mutex _mutex;
    std::map<std::string, std::shared_ptr<GlobalData>> _waits;
};

#endif
