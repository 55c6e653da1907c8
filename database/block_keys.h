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

// The keys in the order they were added.  The chains have at least twice
// as many heads as there is room for keys, and are made again whenever the
// room grows.
struct BlockKeys {
	std::unique_ptr<BlockKey[]> keys;
	std::size_t count = 0;
	std::size_t capacity = 0;
	std::unique_ptr<std::uint32_t[]> chains;
	std::size_t mask = 0;
};

// Adds a block's key after the others; false when there is no memory for
// it (nothing printed, the table as it was).
bool addBlockKey(BlockKeys& table, const MatchKey& key, std::uint16_t size, std::uint64_t line);

// The position of a block with this key (of several, the last added), or
// NoBlockKey.
std::uint32_t findBlockKey(const BlockKeys& table, const MatchKey& key);
