#ifndef ZOR_API_CONNECTION_GATE_H
#define ZOR_API_CONNECTION_GATE_H

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

// Admission by client address: at most `perAddress` at once from one address and
// `total` at once in all (the HTTP connections, the read-only contract calls). Any
// thread.
class ConnectionGate
{
public:
    ConnectionGate(size_t perAddress, size_t total);

    // What Admit answered.
    enum class Verdict
    {
        kAdmitted,
        kAddressFull,
        kServerFull,
    };

    // Admits one connection of `address` (then Release must follow once).
    Verdict Admit(const std::string& address);
    void Release(const std::string& address);

    // Connections admitted now, in all and from `address`.
    size_t Open() const;
    size_t OpenFrom(const std::string& address) const;

private:
    const size_t _perAddress;
    const size_t _total;
    mutable std::mutex _mutex;
    size_t _open = 0;
    // Only addresses with an admitted connection are held: at most `total` entries.
    std::map<std::string, size_t> _byAddress;
};

#endif
