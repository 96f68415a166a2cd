#ifndef ZOR_API_HTTP_ERROR_H
#define ZOR_API_HTTP_ERROR_H

#include <string>

#include <httplib.h>

// The one answer of every refusal that is not a route's own record: a small compact
// JSON object {"code": <code>, "message": <text>}, content type "application/json".
// The HTTP-level refusals use the HTTP status as their code.

// The text of that object.
std::string ErrorJson(int code, const std::string& message);

// Sets `response` to that object with HTTP status `status` (and `code` = `status`).
void AnswerError(httplib::Response& response, int status, const std::string& message);

// The message of an HTTP-level refusal with `status` ("request refused" for others).
std::string HttpRefusalMessage(int status);

#endif
