/*
 * Builds the spatial index of a GeoPackage point column by writing the R-tree's own storage tables
 * directly, instead of inserting points one by one through the module. The points become small
 * boxes, which are packed into leaf nodes; the bounds of those nodes are packed again, level by
 * level, until what is left fits in the root. The module first creates the empty index, since its
 * root tells the node size to use. Triggers and the extension entry are added last, once the tree
 * is in place.
 */
#include "skevlin/gpkg_rtree.h"

#include "skevlin/sqlite_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace skevlin {

namespace {

struct Box {
    std::int64_t id;   // row id in a leaf, child node number above
    float minx, maxx, miny, maxy;
};

// R*Tree coordinates are 32-bit floats: a box is widened outwards to the nearest ones.
float down(double v)
{
    float f = float(v);
    return double(f) > v ? std::nextafter(f, -INFINITY) : f;
}

float up(double v)
{
    float f = float(v);
    return double(f) < v ? std::nextafter(f, INFINITY) : f;
}

// Writes the low `bytes` bytes of v, highest first, whatever the byte order of the machine.
void put_be(std::string& out, std::uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out += char((v >> (8 * i)) & 0xff);
}

void put_float(std::string& out, float f)
{
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put_be(out, bits, 4);
}

// Sort-tile-recursive: boxes in runs of `capacity`, each run one node, neighbours together.
std::vector<std::vector<Box>> pack(std::vector<Box> boxes, std::size_t capacity)
{
    // Twice the centre, which sorts the same as the centre itself.
    auto cx = [](const Box& b) { return double(b.minx) + double(b.maxx); };
    auto cy = [](const Box& b) { return double(b.miny) + double(b.maxy); };
    std::sort(boxes.begin(), boxes.end(), [&](const Box& a, const Box& b) { return cx(a) < cx(b); });
    const std::size_t nodes = (boxes.size() + capacity - 1) / capacity;
    const auto slices = std::size_t(std::ceil(std::sqrt(double(nodes))));
    // A multiple of the capacity, so only the very last node can be partly filled.
    const std::size_t per_slice = slices * capacity;
    std::vector<std::vector<Box>> out;
    for (std::size_t s = 0; s < boxes.size(); s += per_slice) {
        const std::size_t e = std::min(boxes.size(), s + per_slice);
        std::sort(boxes.begin() + std::ptrdiff_t(s), boxes.begin() + std::ptrdiff_t(e),
                  [&](const Box& a, const Box& b) { return cy(a) < cy(b); });
        for (std::size_t i = s; i < e; i += capacity)
            out.emplace_back(boxes.begin() + std::ptrdiff_t(i), boxes.begin() + std::ptrdiff_t(std::min(e, i + capacity)));
    }
    return out;
}

// The smallest box around all cells, carrying the number of the node that holds them. The cells
// must not be empty, as the first one gives the starting values.
Box bounds(const std::vector<Box>& cells, std::int64_t id)
{
    Box b{id, cells[0].minx, cells[0].maxx, cells[0].miny, cells[0].maxy};
    for (const Box& c : cells) {
        b.minx = std::min(b.minx, c.minx);
        b.maxx = std::max(b.maxx, c.maxx);
        b.miny = std::min(b.miny, c.miny);
        b.maxy = std::max(b.maxy, c.maxy);
    }
    return b;
}

// Node content: depth (root only), cell count, then id and box of each cell, all big-endian,
// padded to the size every node of the tree has.
std::string node_blob(const std::vector<Box>& cells, int depth, std::size_t size)
{
    std::string blob;
    blob.reserve(size);
    put_be(blob, std::uint64_t(depth), 2);
    put_be(blob, cells.size(), 2);
    for (const Box& c : cells) {
        put_be(blob, std::uint64_t(c.id), 8);
        put_float(blob, c.minx);
        put_float(blob, c.maxx);
        put_float(blob, c.miny);
        put_float(blob, c.maxy);
    }
    // Only pads as long as the cells fit: 4 + 24 * cells must not exceed size, or the resize would
    // cut cells off. write_tree ensures this through its capacity.
    blob.resize(size, '\0');
    return blob;
}

constexpr std::size_t ROWID_BATCH = 128;

// Holds the prepared inserts for the three tables behind the index: node contents, the leaf of
// each row, and the parent of each node. prepare() must have succeeded before the other calls,
// which use its statements.
class Writer {
public:
    Writer(sqlite3* db, const std::string& rtree) : _db(db), _rtree(rtree) {}

    bool prepare()
    {
        _node = prepare_statement(_db, "INSERT INTO \"" + _rtree + "_node\" (nodeno, data) VALUES (?, ?)");
        _rowid = prepare_statement(_db, "INSERT INTO \"" + _rtree + "_rowid\" (rowid, nodeno) VALUES (?, ?)");
        _parent = prepare_statement(_db, "INSERT INTO \"" + _rtree + "_parent\" (nodeno, parentnode) VALUES (?, ?)");
        return _node && _rowid && _parent;
    }

    bool node(std::int64_t number, const std::string& blob)
    {
        sqlite3_bind_int64(_node.get(), 1, number);
        // SQLITE_STATIC makes SQLite use the blob in place without copying it. The blob outlives
        // the step() below, and the next call binds a new one before stepping again.
        sqlite3_bind_blob(_node.get(), 2, blob.data(), int(blob.size()), SQLITE_STATIC);
        return step(_node.get());
    }
    bool rowid(std::int64_t row, std::int64_t node) { return pair(_rowid.get(), row, node); }
    // Many at once, ROWID_BATCH pairs to a statement where there are enough.
    bool rowids(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs)
    {
        std::string sql = "INSERT INTO \"" + _rtree + "_rowid\" (rowid, nodeno) VALUES (?, ?)";
        for (std::size_t i = 1; i < ROWID_BATCH; ++i)
            sql += ", (?, ?)";
        const SqliteStatement batch = prepare_statement(_db, sql);
        if (!batch)
            return false;
        std::size_t i = 0;
        // Parameters count from 1, two to a pair, so the last pair of a batch uses 255 and 256.
        // Out of 300 pairs, two batches take 256 and the loop below inserts the other 44 singly.
        for (; i + ROWID_BATCH <= pairs.size(); i += ROWID_BATCH) {
            for (std::size_t k = 0; k < ROWID_BATCH; ++k) {
                sqlite3_bind_int64(batch.get(), int(2 * k + 1), pairs[i + k].first);
                sqlite3_bind_int64(batch.get(), int(2 * k + 2), pairs[i + k].second);
            }
            if (!step(batch.get()))
                return false;
        }
        for (; i < pairs.size(); ++i)
            if (!rowid(pairs[i].first, pairs[i].second))
                return false;
        return true;
    }
    bool parent(std::int64_t node, std::int64_t parent) { return pair(_parent.get(), node, parent); }

private:
    static bool step(sqlite3_stmt* st)
    {
        const bool done = sqlite3_step(st) == SQLITE_DONE;
        // A statement must be reset before it can be bound again. The result is read beforehand,
        // so a failure still gets through.
        sqlite3_reset(st);
        return done;
    }
    static bool pair(sqlite3_stmt* st, std::int64_t a, std::int64_t b)
    {
        sqlite3_bind_int64(st, 1, a);
        sqlite3_bind_int64(st, 2, b);
        return step(st);
    }

    sqlite3* _db;
    std::string _rtree;
    SqliteStatement _node, _rowid, _parent;
};

// Writes the packed tree; the root is node 1, as the module expects.
bool write_tree(sqlite3* db, const std::string& rtree, std::vector<Box> level, std::size_t node_size)
{
    Writer w(db, rtree);
    if (!w.prepare())
        return false;
    // The 4 bytes taken off are the depth and the cell count. A node of 1228 bytes holds (1228 -
    // 4) / 24 = 51 cells.
    const std::size_t capacity = (node_size - 4) / 24;   // 8-byte id and four 4-byte floats a cell
    // The leaf of each row, written in row order at the end: inserted in the tree's order they
    // would land all over the rowid table's b-tree, in row order they append.
    std::vector<std::pair<std::int64_t, std::int64_t>> leaf_of;
    leaf_of.reserve(level.size());
    // Number 1 is kept for the root, which is written last.
    std::int64_t next = 2;
    int depth = 0;
    // Records where a cell was put. At depth 0 the cell's id is a row and is only remembered for
    // later; higher up it is a child node, whose parent is written at once.
    auto link = [&](const Box& c, std::int64_t number) {
        if (depth == 0)
            leaf_of.emplace_back(c.id, number);
        return depth == 0 || w.parent(c.id, number);
    };
    // Each pass turns one level into the smaller level above it. If everything fits in one node
    // from the start, the loop is skipped and the root is itself the leaf.
    while (level.size() > capacity) {
        std::vector<Box> above;
        for (const std::vector<Box>& cells : pack(std::move(level), capacity)) {
            const std::int64_t number = next++;
            if (!w.node(number, node_blob(cells, 0, node_size)))
                return false;
            for (const Box& c : cells)
                if (!link(c, number))
                    return false;
            above.push_back(bounds(cells, number));
        }
        level = std::move(above);
        // Raised only after the links of this level are made, since link() tells rows from nodes
        // by it. It ends as the number of levels below the root, which the root stores.
        ++depth;
    }
    if (!w.node(1, node_blob(level, depth, node_size)))
        return false;
    for (const Box& c : level)
        if (!link(c, 1))
            return false;
    // Pairs compare by their first member, so this is row id order.
    std::sort(leaf_of.begin(), leaf_of.end());
    return w.rowids(leaf_of);
}

// The triggers of the GeoPackage R-tree extension, which keep the index in step with later edits.
std::string triggers(const std::string& t, const std::string& c, const std::string& r)
{
    const std::string values = "VALUES (NEW.fid, ST_MinX(NEW.\"" + c + "\"), ST_MaxX(NEW.\"" + c +
                               "\"), ST_MinY(NEW.\"" + c + "\"), ST_MaxY(NEW.\"" + c + "\"));";
    const std::string present = "(NEW.\"" + c + "\" NOT NULL AND NOT ST_IsEmpty(NEW.\"" + c + "\"))";
    const std::string absent = "(NEW.\"" + c + "\" ISNULL OR ST_IsEmpty(NEW.\"" + c + "\"))";
    const std::string name = "\"" + r;
    return "CREATE TRIGGER " + name + "_insert\" AFTER INSERT ON \"" + t + "\" WHEN " + present +
           " BEGIN INSERT OR REPLACE INTO \"" + r + "\" " + values + " END;"
           "CREATE TRIGGER " + name + "_update1\" AFTER UPDATE OF \"" + c + "\" ON \"" + t +
           "\" WHEN OLD.fid = NEW.fid AND " + present + " BEGIN INSERT OR REPLACE INTO \"" + r + "\" " +
           values + " END;"
           "CREATE TRIGGER " + name + "_update2\" AFTER UPDATE OF \"" + c + "\" ON \"" + t +
           "\" WHEN OLD.fid = NEW.fid AND " + absent + " BEGIN DELETE FROM \"" + r +
           "\" WHERE id = OLD.fid; END;"
           "CREATE TRIGGER " + name + "_update3\" AFTER UPDATE ON \"" + t + "\" WHEN OLD.fid != NEW.fid AND " +
           present + " BEGIN DELETE FROM \"" + r + "\" WHERE id = OLD.fid; INSERT OR REPLACE INTO \"" + r +
           "\" " + values + " END;"
           "CREATE TRIGGER " + name + "_update4\" AFTER UPDATE ON \"" + t + "\" WHEN OLD.fid != NEW.fid AND " +
           absent + " BEGIN DELETE FROM \"" + r + "\" WHERE id IN (OLD.fid, NEW.fid); END;"
           "CREATE TRIGGER " + name + "_delete\" AFTER DELETE ON \"" + t + "\" WHEN OLD.\"" + c +
           "\" NOT NULL BEGIN DELETE FROM \"" + r + "\" WHERE id = OLD.fid; END;";
}

bool exec(sqlite3* db, const std::string& sql)
{
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

// The id of a point must be the fid of its row, because the triggers find entries by it. No
// transaction is opened here, so after a false return the statements that succeeded remain unless
// the caller rolls them back.
bool add_gpkg_point_index(sqlite3* db, const char* table, const char* column, std::vector<IndexedPoint> points)
{
    const std::string t(table), c(column), r = "rtree_" + t + "_" + c;
    if (!exec(db, "CREATE VIRTUAL TABLE \"" + r + "\" USING rtree(id, minx, maxx, miny, maxy)"))
        return false;
    // Every node has the size of the root the module just made.
    const SqliteStatement size = prepare_statement(db, "SELECT length(data) FROM \"" + r + "_node\" WHERE nodeno = 1");
    // Asks for room for at least two cells. With one cell a node, packing would give as many nodes
    // as boxes and write_tree would never get down to a root.
    if (!size || sqlite3_step(size.get()) != SQLITE_ROW || sqlite3_column_int(size.get(), 0) < 4 + 24 * 2)
        return false;
    const auto node_size = std::size_t(sqlite3_column_int(size.get(), 0));
    std::vector<Box> leaves;
    leaves.reserve(points.size());
    // Widening can make even a point a box with a small extent.
    for (const IndexedPoint& p : points)
        leaves.push_back({p.id, down(p.x), up(p.x), down(p.y), up(p.y)});
    points = {};
    // The module's empty root is removed so that node 1 can be inserted anew. Without points it
    // stays, and the index is simply empty.
    if (!leaves.empty() && (!exec(db, "DELETE FROM \"" + r + "_node\"") || !write_tree(db, r, std::move(leaves), node_size)))
        return false;
    // The table is shared by all extensions in the file, so it may exist already. The scope says
    // that programs which only read the file need not know this extension.
    const std::string extension =
        "CREATE TABLE IF NOT EXISTS gpkg_extensions (table_name TEXT, column_name TEXT, extension_name TEXT NOT NULL,"
        " definition TEXT NOT NULL, scope TEXT NOT NULL, CONSTRAINT ge_tce UNIQUE (table_name, column_name, extension_name));"
        "INSERT INTO gpkg_extensions VALUES ('" + t + "', '" + c + "', 'gpkg_rtree_index',"
        " 'http://www.geopackage.org/spec120/#extension_rtree', 'write-only');";
    return exec(db, triggers(t, c, r)) && exec(db, extension);
}

}  // namespace skevlin
