#ifndef ZOR_NET_ENVELOPE_VIEW_H
#define ZOR_NET_ENVELOPE_VIEW_H

#include <cstdint>
#include <string_view>

#include "proto/common.pb.h"

// A received envelope read without copying: the fields and data are views of the
// payload given to ParseEnvelope (or of an owned parse when the payload was in a form
// a sender does not write). Not copyable (the views would dangle); the payload must
// outlive it.
class EnvelopeView
{
public:
    EnvelopeView() = default;
    EnvelopeView(const EnvelopeView&) = delete;
    EnvelopeView& operator=(const EnvelopeView&) = delete;

    std::string_view Version() const { return _version; }
    std::string_view Type() const { return _type; }
    int32_t Encrypt() const { return _encrypt; }
    int32_t Compress() const { return _compress; }

    // Every field but data, as the protobuf parser reads them (pub, sign and key
    // included); data is left empty. For checks and tests, not the receive path.
    CommonMsg Fields() const;

    std::string_view data;

private:
    friend int ParseEnvelope(std::string_view payload, EnvelopeView& view);

    std::string_view _version;
    std::string_view _type;
    int32_t _encrypt = 0;
    int32_t _compress = 0;
    bool _parsed = false;  // the fields come from _fields, not from the payload's form
    CommonMsg _fields;     // the fallback parse (data cleared when it was taken in place)
};

// Reads payload with the protobuf rules of CommonMsg: whatever the parser accepts is
// accepted with the same fields. 0; -1 not a CommonMsg. Pure; any thread.
int ParseEnvelope(std::string_view payload, EnvelopeView& view);

#endif
