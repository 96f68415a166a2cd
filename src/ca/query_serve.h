#ifndef ZOR_CA_QUERY_SERVE_H
#define ZOR_CA_QUERY_SERVE_H

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ca/interface.h"

// A query handler's whole body: the frame of interface.h over a work function,
// answered on the request's connection.
template <typename Req, typename Ack>
int ServeQuery(const std::shared_ptr<Req>& req, const MsgData& from, const std::map<int, std::string>& codes,
               int shift, int (*work)(const std::shared_ptr<Req>&, Ack&))
{
    return RunQuery<Req, Ack>(req, codes, shift, std::function<int(const std::shared_ptr<Req>&, Ack&)>(work),
                              ReplyOn<Ack>(from));
}

#endif
