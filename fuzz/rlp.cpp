// An RLP view over arbitrary bytes, read as the state trie reads its records, with
// every nested item walked: whatever the bytes, the reader either raises one of its
// errors or stays inside them.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "fuzz_env.h"
#include "mpt/rlp.h"

namespace
{
// Items of lists, and of byte strings whose payload is itself encoded (as the trie
// reads wrapped children), walked with an explicit stack: nesting is bounded only by
// the input's length.
void WalkAll(const dev::RLP& top, size_t inputSize)
{
    std::vector<dev::RLP> pending{top};
    size_t visited = 0;
    while (!pending.empty())
    {
        dev::RLP item = pending.back();
        pending.pop_back();
        FUZZ_EXPECT(item.actualSize() <= inputSize);
        FUZZ_EXPECT(++visited <= 2 * inputSize + 2);
        if (item.isList())
        {
            const size_t count = item.itemCount();
            for (size_t i = 0; i < count; ++i)
            {
                dev::RLP child = item[i];
                FUZZ_EXPECT(!child.isNull());
                pending.push_back(child);
            }
            FUZZ_EXPECT(item[count].isNull());
        }
        else if (item.isData())
        {
            const std::string text = item.toString(dev::RLP::RaiseErrors);
            FUZZ_EXPECT(text.size() == item.size());
            // A payload that is itself one item, as a wrapped child is.
            if (!item.isSingleByte() && item.size() > 0)
            {
                try
                {
                    dev::RLP inner = item[0];
                    FUZZ_EXPECT(inner.actualSize() <= item.size());
                }
                catch (const dev::RLPException&)
                {
                }
            }
        }
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const dev::bytesConstRef input(size ? data : nullptr, size);
    for (int strictness : std::initializer_list<int>{dev::RLP::VeryStrict, dev::RLP::RaiseErrors | dev::RLP::RejectTruncated,
                           dev::RLP::LaissezFaire})
    {
        try
        {
            dev::RLP item(input, strictness);
            if (strictness == dev::RLP::LaissezFaire)
            {
                // Without the whole-item checks only the item's own header is read.
                item.isList();
                item.actualSize();
                continue;
            }
            WalkAll(item, size);
        }
        catch (const dev::RLPException&)
        {
        }
    }
    return 0;
}
