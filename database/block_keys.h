// The block keys: the match key (name, from, to) of every block of a text,
// in the order of the text, each with what its reader learnt of the block,
// and a hash over them, so that each stored record of a database is looked
// up once.  The import and the checker both match the stored records
// against this one table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "database/schedule_record.h"

constexpr std::uint32_t NoBlockKey = UINT32_MAX;

// One block: its key, the next key of its hash chain, the size of its
// record (the import writes the record at its place from that size) and the
// line it starts on (the checker names it when a later block repeats it).
struct BlockKey {
	MatchKey key;
	std::uint32_t next = NoBlockKey;
	std::uint16_t size = 0;
	std::uint64_t line = 0;
};

// The keys in the order they were added, the first `chained` of them in
// the hash's chains.  Keys are chained apart from being added, so that the
// import, which adds every block's key before it looks one up (and looks
// none up for a new database), hashes each key once, into chains made once
// for their number; the checker, which looks up each block's key before it
// adds it, chains after every addition, and the chains are made again only
// when the room for keys has grown.
struct BlockKeys {
	std::unique_ptr<BlockKey[]> keys;
	std::size_t count = 0;
	std::size_t capacity = 0;
	std::unique_ptr<std::uint32_t[]> chains;  // at least twice `capacity` heads
	std::size_t mask = 0;
	std::size_t chained = 0;
};

// Adds a block's key after the others, not yet chained; false when there
// is no memory for it (nothing printed, the table as it was).
bool addBlockKey(BlockKeys& table, const MatchKey& key, std::uint16_t size, std::uint64_t line);

// Chains every key added since the last call; false when there is no
// memory for the chains (nothing printed, the keys still there).
bool chainBlockKeys(BlockKeys& table);

// The position of a chained block with this key (of several, the last
// added), or NoBlockKey.
std::uint32_t findBlockKey(const BlockKeys& table, const MatchKey& key);
