// The program's zoom pyramid of the points (layout in point_pyramid.h): per zoom, the grid
// cells holding many points with their counts, and every placed point sorted by cell, so that a
// redraw reads the cells in view instead of every point.
'use strict';

const PYRAMID_LEVELS = 21;   // zoom 0 to 20
let pyramid = null;

// Takes the pyramid's bytes for the points on show: done(pyramid), or done(null) when they do not
// fit them. Its cells and order are checked in slices, and nothing is done once alive() is false.
function readPyramid(buf, pointCount, classCount, alive, done) {
  const p = pyramidOf(buf, pointCount, classCount);
  if (!p) return done(null);
  allInSlices(p.cells, function (from, to) { return cellsFit(p, from, to); }, alive, function (cellsOk) {
    if (!cellsOk) return done(null);
    allInSlices(p.placed, function (from, to) { return orderFits(p, from, to, pointCount); }, alive, function (ok) {
      done(ok ? p : null);
    });
  });
}

function cellsFit(p, from, to) {
  for (let c = from; c < to; c++) {
    const s = p.start[c], e = s + p.count[c];
    if (e > p.placed || e < s) return false;
    for (let q = 0; q < 3; q++) {
      const b = p.bounds[3 * c + q];
      if (b < s || b > e) return false;
    }
  }
  return true;
}

function orderFits(p, from, to, pointCount) {
  const order = p.order;
  for (let j = from; j < to; j++) if (order[j] >= pointCount) return false;
  return true;
}

// The pyramid's columns read in place, their sizes checked; null when they do not fit.
function pyramidOf(buf, pointCount, classCount) {
  if (!buf || buf.byteLength < 24 + 4 * (PYRAMID_LEVELS + 1)) return null;
  const head = new Uint32Array(buf, 0, 6);
  const [levels, denseFrom, classes, cells, placed] = head;
  if (levels !== PYRAMID_LEVELS || classes !== classCount || placed > pointCount) return null;
  const levelFirst = new Uint32Array(buf, 24, levels + 1);
  let off = 24 + 4 * (levels + 1);
  off = Math.ceil(off / 8) * 8;
  if (buf.byteLength !== off + 8 * cells + 4 * (11 * cells + classes * cells + placed)) return null;
  const keys = new Float64Array(buf, off, cells); off += 8 * cells;
  const column = function (n) { const a = new Uint32Array(buf, off, n); off += 4 * n; return a; };
  const p = {
    denseFrom: denseFrom, classes: classes, cells: cells, placed: placed, levelFirst: levelFirst, keys: keys,
    start: column(cells), count: column(cells), bounds: column(3 * cells),
    meanX: column(cells), meanY: column(cells), minX: column(cells), minY: column(cells),
    maxX: column(cells), maxY: column(cells), classCounts: column(classes * cells), order: column(placed),
  };
  if (levelFirst[levels] !== cells) return null;
  for (let z = 0; z < levels; z++) if (levelFirst[z] > levelFirst[z + 1]) return null;
  return p;
}

// A cell's key: the bits of column and row interleaved, column in the even bits.
function spread16(v) {
  v = (v | (v << 8)) & 0x00ff00ff;
  v = (v | (v << 4)) & 0x0f0f0f0f;
  v = (v | (v << 2)) & 0x33333333;
  return (v | (v << 1)) & 0x55555555;
}

function cellKey(col, row) {
  const lo = (spread16(col & 0xffff) | (spread16(row & 0xffff) << 1)) >>> 0;
  const hi = (spread16(col >>> 16) | (spread16(row >>> 16) << 1)) >>> 0;
  return hi * FIXED_ONE + lo;
}

// The kept cell of zoom z with that key, or -1.
function findCell(z, key) {
  return findIn(pyramid, z, key);
}

function findIn(p, z, key) {
  const keys = p.keys;
  let lo = p.levelFirst[z], hi = p.levelFirst[z + 1];
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (keys[mid] < key) lo = mid + 1;
    else hi = mid;
  }
  return lo < p.levelFirst[z + 1] && keys[lo] === key ? lo : -1;
}

// ---- The pyramid's top ----------------------------------------------------------------------
// Sent ahead of a large list's index (layout in coarse_pyramid.h): every cell holding points,
// down to a zoom at which the list's extent spans a screen or two. The list is fitted and drawn
// from it until its index is in.
let preview = null;

// The top's columns read in place, or null when they do not fit.
function readCoarse(buf, classCount) {
  const headBytes = 56 + 4 * (PYRAMID_LEVELS + 1);
  if (!buf || buf.byteLength < headBytes) return null;
  const [levels, deepest, classes, cells, points] = new Uint32Array(buf, 0, 6);
  if (levels !== PYRAMID_LEVELS || classes !== classCount || (cells > 0 && deepest >= levels)) return null;
  const ext = new Float64Array(buf, 24, 4);
  const levelFirst = new Uint32Array(buf, 56, levels + 1);
  let off = Math.ceil(headBytes / 8) * 8;
  if (buf.byteLength !== off + 8 * cells + 4 * (7 * cells + classes * cells)) return null;
  const keys = new Float64Array(buf, off, cells); off += 8 * cells;
  const column = function (n) { const a = new Uint32Array(buf, off, n); off += 4 * n; return a; };
  const c = {
    deepest: cells > 0 ? deepest : -1, classes: classes, cells: cells, points: points, levelFirst: levelFirst,
    keys: keys, count: column(cells), meanX: column(cells), meanY: column(cells),
    minX: column(cells), minY: column(cells), maxX: column(cells), maxY: column(cells),
    classCounts: column(classes * cells),
    extent: Number.isNaN(ext[0]) ? null : [ext[0], ext[1], ext[2], ext[3]],
  };
  if (levelFirst[0] !== 0 || levelFirst[levels] !== cells) return null;
  for (let z = 0; z < levels; z++) if (levelFirst[z] > levelFirst[z + 1]) return null;
  return c;
}

// The clusters and lone points of view v from the top's cells, by type; past its deepest zoom
// its deepest cells stand for the view's.
function drawCoarse(v) {
  const c = v.coarse;
  if (c.deepest < 0) return;
  const z = Math.max(0, Math.min(c.deepest, Math.floor(v.zoom)));
  const k = 256 * Math.pow(2, z) / v.scale, f = v.scale / FIXED_ONE, kinds = c.classes;
  const [c0, r0, cols, rows] = viewGrid(v.w * k, v.h * k, v.ox * k, v.oy * k);
  const last = Math.floor(256 * Math.pow(2, z) / CELL_PX);
  drawColors = typeColors;
  keptCounts = c.classCounts;
  const shown = [];
  for (let r = r0; r < r0 + rows; r++) {
    for (let col = c0; col < c0 + cols; col++) {
      if (col < 0 || r < 0 || col > last || r > last) continue;
      const cell = findIn(c, z, cellKey(col, r));
      if (cell < 0) continue;
      if (c.count[cell] > 1) shown.push(cell);
      else queuePoint(c.meanX[cell] * f - v.ox, c.meanY[cell] * f - v.oy, majority(c.classCounts, cell * kinds, kinds));
    }
  }
  flushPoints();
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.font = '600 11px system-ui, sans-serif';
  let slot = 0;
  for (const cell of shown) {
    const n = c.count[cell];
    clusterSlot(slot, cell, c.minX[cell] * f, c.minY[cell] * f, c.maxX[cell] * f, c.maxY[cell] * f, n);
    const colour = typeColors[majority(c.classCounts, cell * kinds, kinds)];
    drawCluster(c.meanX[cell] * f - v.ox, c.meanY[cell] * f - v.oy, n, colour, slot);
    slot++;
  }
  hitCount = 0;   // nothing of a list not in force is hovered or clicked
  clusterCount = slot;
}

// The run of the order holding the points of cell (col, row) of zoom z, into run[0], run[1].
// A kept cell's run holds its points alone and its number is returned; any other cell has few
// points, and its run is that of its highest ancestor that is not kept (it may hold points of
// neighbouring cells); -1 then.
function cellRun(z, col, row, run) {
  const c = findCell(z, cellKey(col, row));
  if (c >= 0) {
    run[0] = pyramid.start[c];
    run[1] = run[0] + pyramid.count[c];
    return c;
  }
  for (let a = z - 1; a >= 0; a--) {
    const q = ((row & 1) << 1) | (col & 1);
    col >>>= 1;
    row >>>= 1;
    const p = findCell(a, cellKey(col, row));
    if (p < 0) continue;
    const b = pyramid.bounds, s = pyramid.start[p];
    run[0] = q === 0 ? s : b[3 * p + q - 1];
    run[1] = q === 3 ? s + pyramid.count[p] : b[3 * p + q];
    return -1;
  }
  run[0] = run[1] = 0;
  return -1;
}

// The cells of zoom z over the screen rectangle (world pixels x0..x1, y0..y1): for each, in rows,
// its kept cell (or -1) into `kept`; the distinct runs of the others into `runs` (pairs). Returns
// the number of runs.
let viewRuns = new Uint32Array(512);

function cellsInView(z, c0, r0, cols, rows, kept) {
  const last = Math.floor(256 * Math.pow(2, z) / CELL_PX);   // the world's last column and row
  const run = [0, 0];
  const seen = new Set();
  let n = 0;
  for (let r = 0; r < rows; r++) {
    for (let c = 0; c < cols; c++) {
      const col = c0 + c, row = r0 + r, k = r * cols + c;
      kept[k] = -1;
      if (col < 0 || row < 0 || col > last || row > last) continue;
      const cell = cellRun(z, col, row, run);
      if (cell >= 0) {
        kept[k] = cell;
        continue;
      }
      if (run[0] === run[1] || seen.has(run[0])) continue;
      seen.add(run[0]);
      if (2 * n + 2 > viewRuns.length) {
        const b = new Uint32Array(viewRuns.length * 2);
        b.set(viewRuns);
        viewRuns = b;
      }
      viewRuns[2 * n] = run[0];
      viewRuns[2 * n + 1] = run[1];
      n++;
    }
  }
  return n;
}
