// Test-only program (not part of the node): prints the blocks a chain store holds, as
// the store keeps them, so that a lab test can recompute each block's hash itself
// rather than trust the node's own view of it.
//
//   zor_store_dump DIR    opens DIR (a node's data.db) read-only, so the node may keep
//                         running on it, and prints one line per stored block:
//                         "<hash as keyed> <hex of the stored block bytes>"; status 0,
//                         or 1 with the store's error on stderr
//
// Nothing of the node's own code runs here: the bytes are read with the store library
// alone, under the key the node stores a block's bytes at.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include "db/key_schema.h"

namespace
{
// A block larger than this is reported and not printed: no block the node accepts
// comes near it, and the reader's memory stays bounded.
constexpr size_t kMaxDumpedBlockBytes = 64U * 1024U * 1024U;

std::string Hex(const rocksdb::Slice& bytes)
{
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        out.push_back(kDigits[byte >> 4U]);
        out.push_back(kDigits[byte & 0x0fU]);
    }
    return out;
}

int Dump(const std::string& path)
{
    rocksdb::Options options;
    options.create_if_missing = false;
    rocksdb::DB* raw = nullptr;
    const rocksdb::Status status = rocksdb::DB::OpenForReadOnly(options, path, &raw);
    if (!status.ok())
    {
        std::cerr << "open " << path << ": " << status.ToString() << std::endl;
        return 1;
    }
    std::unique_ptr<rocksdb::DB> db(raw);
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    const rocksdb::Slice prefix(db_key::kBlockHash2BlockRaw);
    int result = 0;
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next())
    {
        rocksdb::Slice hash = it->key();
        hash.remove_prefix(prefix.size());
        if (it->value().size() > kMaxDumpedBlockBytes)
        {
            std::cerr << "block " << hash.ToString() << " holds " << it->value().size() << " bytes" << std::endl;
            result = 1;
            continue;
        }
        std::cout << hash.ToString() << ' ' << Hex(it->value()) << '\n';
    }
    if (!it->status().ok())
    {
        std::cerr << "read " << path << ": " << it->status().ToString() << std::endl;
        return 1;
    }
    std::cout.flush();
    return result;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: zor_store_dump DIR" << std::endl;
        return 2;
    }
    return Dump(argv[1]);
}
