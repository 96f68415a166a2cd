#ifndef ZOR_CA_TEST_H
#define ZOR_CA_TEST_H

#include <cstdint>
#include <ostream>

#include "proto/block.pb.h"
#include "proto/transaction.pb.h"

// Labelled, human-readable text of blocks and transactions for operators and log
// records. Nothing parses these texts back. The colour flag picks the coloured form
// (ANSI escapes from CaConsole) or the plain one; signer addresses of a block dump
// are green in both. Every line ends with std::endl. None of them keeps state or
// locks; any thread may call them with its own stream.

// The time line "Y-M-D h:m:s(<micros>)" of UTC microseconds in the process's local
// zone (UTC in the node), no part zero-padded; white when coloured. Always 0.
int PrintFormatTime(uint64_t time, bool isConsoleOutput, std::ostream& stream);

// The whole dump of a block with every transaction. Always 0.
int PrintBlock(const CBlock& block, bool isConsoleOutput, std::ostream& stream);

// The dump of one transaction, its data's key/value section included when the data
// is the JSON of a non-transfer (any JSON fault leaves the section empty). Always 0.
int PrintTx(const CTransaction& tx, bool isConsoleOutput, std::ostream& stream);

// The block dump without its data line, for contract blocks only: -1 (nothing
// written) when the first transaction is neither a deploy nor a call; else 0.
int PrintContractBlock(const CBlock& block, bool isConsoleOutput, std::ostream& stream);

// Dumps every stored block from height `end` down to `start`, those of one height
// earliest first, with a progress line per height on standard output. A block that
// cannot be read or parsed is logged and stands in the dump as one marked line.
// -1 when start > end (logged, nothing written); else 0.
int PrintRocksdb(uint64_t start, uint64_t end, bool isConsoleOutput, std::ostream& stream);

#endif
