#include "api/json_record.h"

namespace json_record
{
bool LocateKey(Json& object, const std::string& key)
{
    if (object.contains(key))
    {
        return true;
    }
    if (!object.contains("isFindUtxo"))
    {
        object[key] = false;
        return false;
    }
    if (!object.contains("txInfo"))
    {
        object[key] = "";
        return false;
    }
    throw MissingKey{key};
}

std::string Dump(const Json& value, int indent)
{
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string ValidUtf8(const std::string& text)
{
    // The library's writer does the replacing; reading its output back unquotes it.
    return Json::parse(Dump(Json(text))).get<std::string>();
}

std::string MakeRecordObject(Json& root, const char* container, Json& object)
{
    if (!root.contains(container))
    {
        // Absent: the rule inserts it into the still empty record object.
        LocateKey(object, container);
        return "";
    }
    Json& value = root.at(container);
    if (value.is_string())
    {
        try
        {
            object = Json::parse(value.get<std::string>());
        }
        catch (const Json::parse_error& e)
        {
            API_CONSOLE_ERROR(Sutil::Format("Parse error for key %s: %s", container, e.what()));
            return Sutil::Format("parse fail for key %s: %s", container, e.what());
        }
        return "";
    }
    if (value.is_object())
    {
        // Moved, not copied: a copy recurses once per nesting level of the client's
        // JSON, and a deep enough body would end the process on a stack overflow.
        object = std::move(value);
        return "";
    }
    API_CONSOLE_ERROR(Sutil::Format("Unsupported type for key %s", container));
    return Sutil::Format("unsupported type for key %s", container);
}

void ThrowNotNumber(const Json& value)
{
    throw Json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}
}  // namespace json_record
