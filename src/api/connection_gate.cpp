/*
 * Counts admitted connections in total and by address under one mutex, and refuses a new one once
 * either limit is reached.
 */
#include "api/connection_gate.h"

ConnectionGate::ConnectionGate(size_t perAddress, size_t total) : _perAddress(perAddress), _total(total)
{
}

ConnectionGate::Verdict ConnectionGate::Admit(const std::string& address)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _byAddress.find(address);
    // Tested before the total, so an address at its own limit gets kAddressFull even when the
    // server is full too. A refusal changes no count.
    if (it != _byAddress.end() && it->second >= _perAddress)
    {
        return Verdict::kAddressFull;
    }
    if (_open >= _total)
    {
        return Verdict::kServerFull;
    }
    ++_open;
    ++_byAddress[address];
    return Verdict::kAdmitted;
}

void ConnectionGate::Release(const std::string& address)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _byAddress.find(address);
    // An address without an admission must not lower _open, which is unsigned and would wrap below
    // zero.
    if (it == _byAddress.end())
    {
        return;
    }
    --_open;
    if (--it->second == 0)
    {
        _byAddress.erase(it);
    }
}

size_t ConnectionGate::Open() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _open;
}

size_t ConnectionGate::OpenFrom(const std::string& address) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _byAddress.find(address);
    return it == _byAddress.end() ? 0 : it->second;
}
