#include "database/block_keys.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Eight bytes at a time, each word mixed in by a multiply and a shift; the
// byte order of the words does not matter, only that every byte counts.
//
// The hash is kept for speed, and pays little: on bench/run's inputs, an
// import whose text replaces every stored schedule runs 5% more
// instructions with the keys sorted once and searched by halves instead
// (case c, 30,000 schedules: 510 million against 485; case d32000: 544
// against 517), and 8% more with a std::unordered_map (524 and 558).  In
// time on one processor, files in memory, medians of 11 runs alternating in
// one series, the sorted keys took 1.08 to 1.19 times as long as the hash
// (cases c, d16000 and d32000), the map 1.16 to 1.21.  An import into a new
// database looks nothing up and hashes nothing.
std::uint64_t hashOf(const MatchKey& key)
{
	std::uint64_t hash = 14695981039346656037u;
	std::size_t i = 0;
	for (; i + 8 <= key.size(); i += 8) {
		std::uint64_t word;
		std::memcpy(&word, key.data() + i, 8);
		hash = (hash ^ word) * 0x9E3779B97F4A7C15u;
		hash ^= hash >> 29;
	}
	for (; i < key.size(); i++)
		hash = (hash ^ key[i]) * 1099511628211u;
	return hash;
}

void chainKey(BlockKeys& table, std::size_t i)
{
	std::uint32_t& chain = table.chains[hashOf(table.keys[i].key) & table.mask];
	table.keys[i].next = chain;
	chain = static_cast<std::uint32_t>(i);
}

} // namespace

bool addBlockKey(BlockKeys& table, const MatchKey& key, std::uint16_t size, std::uint64_t line)
{
	// A position must fit a chain link and differ from NoBlockKey.
	if (table.count >= NoBlockKey)
		return false;
	if (table.count == table.capacity) {
		const std::size_t capacity = std::max<std::size_t>(256, 2 * table.capacity);
		std::unique_ptr<BlockKey[]> keys(new (std::nothrow) BlockKey[capacity]);
		if (!keys)
			return false;
		std::copy(table.keys.get(), table.keys.get() + table.count, keys.get());
		table.keys = std::move(keys);
		table.capacity = capacity;
	}
	BlockKey& added = table.keys[table.count++];
	added.key = key;
	added.size = size;
	added.line = line;
	return true;
}

bool chainBlockKeys(BlockKeys& table)
{
	std::size_t heads = 1;
	while (heads < 2 * table.capacity)
		heads *= 2;
	if (!table.chains || table.mask + 1 < heads) {
		// Every key again, into chains for the present room.
		std::unique_ptr<std::uint32_t[]> chains(new (std::nothrow) std::uint32_t[heads]);
		if (!chains)
			return false;
		std::fill(chains.get(), chains.get() + heads, NoBlockKey);
		table.chains = std::move(chains);
		table.mask = heads - 1;
		table.chained = 0;
	}
	for (; table.chained < table.count; table.chained++)
		chainKey(table, table.chained);
	return true;
}

std::uint32_t findBlockKey(const BlockKeys& table, const MatchKey& key)
{
	if (table.chained == 0)
		return NoBlockKey;
	for (std::uint32_t i = table.chains[hashOf(key) & table.mask]; i != NoBlockKey;
	     i = table.keys[i].next)
		if (table.keys[i].key == key)
			return i;
	return NoBlockKey;
}
