#ifndef ZOR_NET_ENVELOPE_VIEW_H
#define ZOR_NET_ENVELOPE_VIEW_H

#include <string_view>

#include "proto/common.pb.h"

// A received envelope read without copying its data: every field but data is parsed
// into `fields`, data is a view of the payload given to ParseEnvelope (or of the owned
// copy when the payload was in a form a sender does not write). Not copyable (the view
// would dangle); the payload must outlive it.
class EnvelopeView
{
public:
    EnvelopeView() = default;
    EnvelopeView(const EnvelopeView&) = delete;
    EnvelopeView& operator=(const EnvelopeView&) = delete;

    CommonMsg fields;  // data left empty unless the fallback parse owns it
    std::string_view data;
};

// Reads payload with the protobuf rules of CommonMsg: whatever the parser accepts is
// accepted with the same fields. 0; -1 not a CommonMsg. Pure; any thread.
int ParseEnvelope(std::string_view payload, EnvelopeView& view);

#endif
