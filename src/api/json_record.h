#ifndef ZOR_API_JSON_RECORD_H
#define ZOR_API_JSON_RECORD_H

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/console_error.h"
#include "utils/sutil.h"

// The one frame of every JSON request and reply record of the HTTP API.
//
// A record is a plain struct with the head members (request: `id`, `jsonrpc`; reply:
// `id`, `method`, `jsonrpc`, `code`, `message`) and a static `Fields()` that lists its
// own members in reading order as Field(key, &Record::member). Its `_paseFromJson` and
// `_paseToString` are one call each to ReadRequest / ReadReply and WriteRequest /
// WriteReply below.
//
// Member kinds: text (std::string, read from a JSON string only), boolean (a JSON
// boolean only), unsigned 64-bit (a JSON number only), 32-bit signed (never read),
// list of texts (an array of strings), map of text to text (an object of strings),
// JSON value and list of JSON values (never read).
//
// Reading. The body is parsed as strict JSON; the head keys are read from the root,
// then the record object is made from "params" (request) or "result" (reply): a JSON
// string is parsed and its value, whatever its type, becomes the object; an object is
// copied; any other type fails; an absent one is inserted as false. Own keys follow in
// reading order. Every key, head keys included, follows the per-key rule on its working
// object O: O holds the key: convert it; else O lacks "isFindUtxo": insert the key
// with false and keep the default; else O lacks "txInfo": insert it with ""; else fail
// with "not found key:<key>". Insertions change only the working copy.
//
// Result texts: "OK"; "not found key:%s"; "parse fail for key %s: %s" (the record
// object's text is not JSON); "unsupported type for key %s" (it is null, a number, a
// boolean or an array); the JSON library's own message for everything else (the body
// is not JSON, a value of the wrong type, an insertion into a value that is not an
// object). Every failure also prints one console error line. Reading never throws;
// members read before the failure keep their values.
//
// Writing gives compact JSON, keys in ascending byte order at every level, UTF-8 as
// is; bytes that are not valid UTF-8 are replaced by U+FFFD, so writing never throws.
// A request's "params" is null when the record has no own member.
//
// Stateless: any number of threads at once, each on its own records.
namespace json_record
{
using Json = nlohmann::json;

inline const std::string kOk = "OK";

template <class R, class M>
struct Field
{
    const char* key;
    M R::*member;
};

template <class R, class M>
constexpr Field<R, M> MakeField(const char* key, M R::*member)
{
    return Field<R, M>{key, member};
}

// The per-key rule's refusal; caught inside the readers only.
struct MissingKey
{
    std::string key;
};

// The per-key rule for `key` on `object`: true when the key is present and must be
// converted; false when it was inserted (the member keeps its default). Throws
// MissingKey, or the library's type error when `object` cannot take a key.
bool LocateKey(Json& object, const std::string& key);

// Compact text of `value`, invalid UTF-8 replaced.
std::string Dump(const Json& value, int indent = -1);

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(const std::string& text);

// Makes the record object from the container key ("params" or "result") of `root`.
// "" when it was made, else the failure text (its console line already printed).
std::string MakeRecordObject(Json& root, const char* container, Json& object);

// The library's type error for a value that is not a number.
[[noreturn]] void ThrowNotNumber(const Json& value);

template <class M>
inline constexpr bool kIsReadKind =
    std::is_same_v<M, std::string> || std::is_same_v<M, bool> || std::is_same_v<M, uint64_t> ||
    std::is_same_v<M, std::vector<std::string>> || std::is_same_v<M, std::map<std::string, std::string>>;

// A member kind with its own reading and writing rule: `ReadFrom(object, key)` and
// `ToJson()` (see tx_req's "toAddr").
template <class M>
concept OwnRuleKind = requires(M& m, const M& c, Json& object, const std::string& key) {
    m.ReadFrom(object, key);
    { c.ToJson() } -> std::convertible_to<Json>;
};

template <class M>
void ReadMember(Json& object, const std::string& key, M& member)
{
    if constexpr (OwnRuleKind<M>)
    {
        member.ReadFrom(object, key);
    }
    else if constexpr (kIsReadKind<M>)
    {
        if (!LocateKey(object, key))
        {
            return;
        }
        const Json& value = object[key];
        if constexpr (std::is_same_v<M, uint64_t>)
        {
            if (!value.is_number())
            {
                ThrowNotNumber(value);
            }
        }
        member = value.get<M>();
    }
    // 32-bit integers and JSON values are never read.
}

template <class M>
Json WriteMember(const M& member)
{
    if constexpr (OwnRuleKind<M>)
    {
        return member.ToJson();
    }
    else if constexpr (std::is_same_v<M, std::vector<Json>>)
    {
        return Json::array_t(member.begin(), member.end());
    }
    else if constexpr (std::is_same_v<M, std::vector<std::string>>)
    {
        Json out = Json::array();
        for (const auto& item : member)
        {
            out.push_back(item);
        }
        return out;
    }
    else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>)
    {
        Json out = Json::object();
        for (const auto& [key, value] : member)
        {
            out[key] = value;
        }
        return out;
    }
    else
    {
        return Json(member);
    }
}

// Runs `read` (the head and own keys) and turns every failure into its result text.
template <class Read>
std::string Guarded(Read&& read)
{
    try
    {
        return read();
    }
    catch (const MissingKey& missing)
    {
        std::string text = Sutil::Format("not found key:%s", missing.key);
        API_CONSOLE_ERROR(text);
        return text;
    }
    catch (const std::exception& e)
    {
        API_CONSOLE_ERROR(Sutil::Format("error:%s", e.what()));
        return e.what();
    }
}

template <class R>
void ReadOwn(Json& object, R& record)
{
    std::apply([&](const auto&... field) { (ReadMember(object, field.key, record.*(field.member)), ...); },
               R::Fields());
}

template <class R>
void WriteOwn(Json& object, const R& record)
{
    std::apply([&](const auto&... field) { ((object[field.key] = WriteMember(record.*(field.member))), ...); },
               R::Fields());
}

// Reads the head keys (name, member) from the root, then the record object of
// `container`, then the record's own keys.
template <class R, size_t N>
std::string ReadRecord(const std::string& text, R& record, const std::pair<const char*, std::string*> (&head)[N],
                       const char* container)
{
    return Guarded([&]() -> std::string {
        Json root = Json::parse(text);
        for (const auto& [key, member] : head)
        {
            ReadMember(root, key, *member);
        }
        Json object;
        if (std::string failed = MakeRecordObject(root, container, object); !failed.empty())
        {
            return failed;
        }
        ReadOwn(object, record);
        return kOk;
    });
}

template <class R>
std::string ReadRequest(const std::string& text, R& record)
{
    const std::pair<const char*, std::string*> head[] = {{"id", &record.id}, {"jsonrpc", &record.jsonrpc}};
    return ReadRecord(text, record, head, "params");
}

template <class R>
std::string ReadReply(const std::string& text, R& record)
{
    const std::pair<const char*, std::string*> head[] = {
        {"id", &record.id}, {"method", &record.method}, {"jsonrpc", &record.jsonrpc}};
    return ReadRecord(text, record, head, "result");
}

// Building the document only fails on exhausted memory; the caller then gets "".
template <class Build>
std::string GuardedWrite(Build&& build)
{
    try
    {
        return Dump(build());
    }
    catch (const std::exception& e)
    {
        API_CONSOLE_ERROR(Sutil::Format("error:%s", e.what()));
        return "";
    }
}

template <class R>
std::string WriteRequest(const R& record)
{
    return GuardedWrite([&] {
        Json root;
        root["id"] = record.id;
        root["jsonrpc"] = record.jsonrpc;
        Json params;
        WriteOwn(params, record);
        root["params"] = params;
        return root;
    });
}

template <class R>
std::string WriteReply(const R& record)
{
    return GuardedWrite([&] {
        Json root;
        root["id"] = record.id;
        root["method"] = record.method;
        root["jsonrpc"] = record.jsonrpc;
        Json result;
        WriteOwn(result, record);
        result["code"] = record.code;
        result["message"] = record.message;
        root["result"] = result;
        return root;
    });
}
}  // namespace json_record

#endif
