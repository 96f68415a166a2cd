/*
 * Lets a thread that asked several peers sleep until enough answers have come in on other threads.
 * CreateWait puts a wait into the map under a fresh id, AddResNode names the peers whose answers
 * count, AddWaitData files each answer, and WaitData collects them and takes the wait out. Peers
 * have to be registered before their answers arrive, as an answer from an unregistered id is
 * refused. Shared pointers keep a wait alive for a thread still using it after the map has dropped
 * it.
 */
#include "common/global_data.h"

#include <chrono>

#include "include/logging.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

GlobalDataManager& GlobalDataManager::GetGlobalDataManager()
{
    // Never destroyed: answers may still arrive on pool threads while the process exits.
    static GlobalDataManager* manager = new GlobalDataManager();
    return *manager;
}

bool GlobalDataManager::CreateWait(uint32_t timeoutSeconds, uint32_t count, std::string& outMsgId)
{
    uint64_t stamp = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
    std::lock_guard<std::mutex> lock(_mutex);
    // Two waits opened in the same microsecond would share an id; the later one
    // takes the next unused microsecond instead.
    std::string id = Getsha256hash(std::to_string(stamp));
    while (_waits.count(id) != 0)
    {
        id = Getsha256hash(std::to_string(++stamp));
    }
    _waits.emplace(id, std::make_shared<GlobalData>(id, count, timeoutSeconds));
    outMsgId = id;
    return true;
}

// Copies the shared pointer out and releases the registry mutex on return, so callers can lock the
// wait's own mutex without nesting the two.
std::shared_ptr<GlobalData> GlobalDataManager::_Find(const std::string& msgId)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _waits.find(msgId);
    return it == _waits.end() ? nullptr : it->second;
}

bool GlobalDataManager::AddResNode(const std::string& msgId, const std::string& nodeId)
{
    auto wait = _Find(msgId);
    if (!wait)
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(wait->_mutex);
    wait->_expectedIds.insert(nodeId);
    return true;
}

bool GlobalDataManager::AddWaitData(const std::string& msgId, const std::string& nodeId, const std::string& data)
{
    auto wait = _Find(msgId);
    if (!wait)
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(wait->_mutex);
    auto it = wait->_expectedIds.find(nodeId);
    if (it == wait->_expectedIds.end())
    {
        ERRORLOG("not found msg_id:{}, res_id:{}", msgId, nodeId);
        return false;
    }
    // Erasing the id makes a second answer from the same peer fail the lookup above, so one peer
    // cannot fill the count alone.
    wait->_expectedIds.erase(it);
    wait->_answers.push_back(data);
    if (wait->_answers.size() >= wait->_count)
    {
        wait->_cond.notify_all();
    }
    return true;
}

bool GlobalDataManager::WaitData(const std::string& msgId, std::vector<std::string>& outData)
{
    auto wait = _Find(msgId);
    if (!wait)
    {
        return false;
    }
    bool complete = false;
    {
        std::unique_lock<std::mutex> lock(wait->_mutex);
        // The predicate is also tested before sleeping, so answers or an ExpireWait that came
        // earlier end the call at once; a count of 0 returns immediately as complete.
        wait->_cond.wait_for(lock, std::chrono::seconds(wait->_timeout),
                             [&wait] { return wait->_expired || wait->_answers.size() >= wait->_count; });
        outData = wait->_answers;
        complete = outData.size() >= wait->_count;
    }
    // The wait stays in the map while the asker sleeps, so that answers can find it. ClearWaits
    // may have emptied the map meanwhile; comparing the pointers makes sure that only this very
    // wait is erased.
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _waits.find(msgId);
    if (it != _waits.end() && it->second == wait)
    {
        _waits.erase(it);
    }
    return complete;
}

bool GlobalDataManager::ExpireWait(const std::string& msgId)
{
    auto wait = _Find(msgId);
    if (!wait)
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(wait->_mutex);
    wait->_expired = true;
    wait->_cond.notify_all();
    return true;
}

size_t GlobalDataManager::WaitCount()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _waits.size();
}

void GlobalDataManager::ClearWaits()
{
    std::map<std::string, std::shared_ptr<GlobalData>> dropped;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        dropped.swap(_waits);
    }
    // Outside the registry mutex: the two are never held together.
    for (auto& [id, wait] : dropped)
    {
        std::lock_guard<std::mutex> lock(wait->_mutex);
        wait->_expired = true;
        wait->_cond.notify_all();
    }
}
