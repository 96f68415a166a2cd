#ifndef ZOR_MPT_EXCEPTIONS_H
#define ZOR_MPT_EXCEPTIONS_H

#include <exception>
#include <string>

#include <boost/exception/all.hpp>
#include <boost/multiprecision/cpp_int.hpp>
#include <boost/throw_exception.hpp>

// The common base of the errors raised by the byte helpers, RLP and the state trie.
// Raise them with BOOST_THROW_EXCEPTION so that each carries the file, line and
// function of the check that failed; attach tagged infos with operator<<.
namespace dev
{
using bigint = boost::multiprecision::cpp_int;

struct Exception : virtual std::exception, virtual boost::exception
{
    // Boost's diagnostic text: where the error was raised, its type and its infos.
    const char* what() const noexcept override { return boost::diagnostic_information_what(*this); }
};

// A free text explaining the failed check.
using errinfo_comment = boost::error_info<struct tag_comment, std::string>;
// What a count check required and what it got.
using errinfo_required = boost::error_info<struct tag_required, bigint>;
using errinfo_got = boost::error_info<struct tag_got, bigint>;

// The comment of an error, empty when it has none.
inline std::string CommentOf(const boost::exception& e)
{
    const std::string* comment = boost::get_error_info<errinfo_comment>(e);
    return comment ? *comment : std::string();
}
}  // namespace dev

#endif
