#ifndef ZOR_CA_EVM_CONTRACT_RECORD_H
#define ZOR_CA_EVM_CONTRACT_RECORD_H

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

// The one reader of a block's contract data: the compact JSON object from the hash of
// each contract transaction to the contract-info record of its run ("null" in a block
// without contract transactions). Block data comes from peers, so every reader takes
// it through here and gets a code for a record of another form, never a JSON error
// raised on its thread.
//
// A record's members and their forms:
//   "storage"      null, or an object of texts keyed <address>_rootHash / <address>_<node hash>
//   "creation"     object address -> text (runtime code)
//   "preHash"      object address -> text (transaction hash)
//   "destruction"  object address -> text (stored code)
//   "log"          array of objects: "creator" address text, "data" text, optional
//                  "topics" array of texts
//   "output"       text; the one member every record has
//   "dependentCTx" array of address texts; in block data always, in the packager's
//                  cached record never
// Any other member refuses the record. A record of a transaction that did not run on
// the EVM holds only "output" (and "dependentCTx"), so the other members may be absent.
// An address text is 40 hexadecimal digits of either case; a node hash 64 lower-case
// digits. Pure functions; any thread.
namespace ZorEvm
{
// Nesting of the deepest valid block data: data, record, "log", one log, "topics".
inline constexpr size_t kContractDataDepth = 5;

// Where a record is read: from block data, or as the packager caches it before the
// block is built (without "dependentCTx").
enum class RecordPlace
{
    kBlock,
    kCached,
};

// CheckContractInfoRecord's answers.
inline constexpr int kRecordNotObject = -1;
inline constexpr int kRecordBadStorage = -2;
inline constexpr int kRecordBadCreation = -3;
inline constexpr int kRecordBadPreHash = -4;
inline constexpr int kRecordBadLog = -5;
inline constexpr int kRecordBadDestruction = -6;
inline constexpr int kRecordBadOutput = -7;       // absent or not a text
inline constexpr int kRecordBadDependentCTx = -8;  // of the wrong form, or against the place
inline constexpr int kRecordUnknownMember = -9;

// ReadBlockContractData's own answers; a record refused adds kDataRecordShift to the
// record's code.
inline constexpr int kDataNotJson = -11;    // not JSON, or nested deeper than the form
inline constexpr int kDataNotObject = -12;  // neither an object nor null
inline constexpr int kDataBadTxHash = -13;  // a key that is not a 64-digit transaction hash
inline constexpr int kDataRecordShift = -100;
// FindContractInfoRecord's answer when the data holds no record of the transaction.
inline constexpr int kDataNoRecord = -20;

// 0 when the record has the form above for the place; else the first failed check's
// code. Nothing is logged.
int CheckContractInfoRecord(const nlohmann::json& record, RecordPlace place);

// Parses and checks block data: 0 with `records` the object of every record (empty
// for "null" or ""), each record checked for `place`; on failure a code above, logged,
// and `records` untouched.
int ReadBlockContractData(const std::string& data, nlohmann::json& records, RecordPlace place = RecordPlace::kBlock);

// The checked record of one transaction in block data: 0 with `record` set;
// kDataNoRecord (not logged) when the data, sound, has none; else
// ReadBlockContractData's code. `record` is untouched on failure.
int FindContractInfoRecord(const std::string& data, const std::string& txHash, nlohmann::json& record,
                           RecordPlace place = RecordPlace::kBlock);

// true for 40 hexadecimal digits of either case.
bool IsAddressText(const std::string& text);
}  // namespace ZorEvm

#endif
