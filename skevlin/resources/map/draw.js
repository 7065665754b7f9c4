// Drawing: the points in view on one canvas, clustered on a screen-space grid, with no DOM
// element per point; and the hit targets of the last draw for the pointer. Lists with the
// program's zoom pyramid read the cells in view from it and count only the few points of sparse
// cells; small lists sent in a statement are clustered by one pass over every point.
'use strict';

const CELL_PX = 60;              // clustering grid cell, screen pixels
const SINGLE_FROM_ZOOM = 18;     // from this zoom on, cluster mode draws every point alone
const POINT_R = 4.5;
// With a pyramid, single points are drawn from at most this many candidates in view; above it
// the view is clustered even at the deepest zooms.
let singlesMax = 100000;

let cap = 2000;        // show_in_view draws at most this many points
let theme = 'dark';
let mode = 'cluster';

// ---- Hit targets of the last draw (canvas coordinates) -----------------------------------
let hitCount = 0;
let hitX = new Float32Array(1024);
let hitY = new Float32Array(1024);
let hitR = new Float32Array(1024);
let hitId = new Int32Array(1024);
// What the last draw coloured by: the type codes and colours, or the program's colouring.
let drawCodes = new Uint8Array(0);
let drawColors = ['gray'];   // >= 0: point index; < 0: -(cluster slot + 1)
let clusterExt = new Float64Array(4 * 256);   // per cluster slot: minX minY maxX maxY, world px
let clusterSize = new Int32Array(256);
let drawOrigin = L.point(0, 0);   // layer point of the canvas's top-left corner
let usePyramid = true;   // off only to measure drawing from every point
let drawZoom = 0;
let drawBounds = null;

function addHit(x, y, r, id) {
  if (hitCount === hitX.length) {
    const grow = (a) => { const b = new a.constructor(a.length * 2); b.set(a); return b; };
    hitX = grow(hitX); hitY = grow(hitY); hitR = grow(hitR); hitId = grow(hitId);
  }
  hitX[hitCount] = x; hitY[hitCount] = y; hitR[hitCount] = r; hitId[hitCount] = id;
  hitCount++;
}

// ---- Drawing ----------------------------------------------------------------------------
// Reused clustering arrays, one slot per grid cell in view.
let cellCount = new Int32Array(0);
let cellFirst, cellSumX, cellSumY, cellMinX, cellMinY, cellMaxX, cellMaxY, cellTypes;
let cellKinds = 0;   // types counted per cell

function ensureCells(n) {
  if (cellCount.length >= n && cellKinds === drawColors.length) return;
  const size = Math.max(n, cellCount.length * 2);
  cellCount = new Int32Array(size);
  cellFirst = new Int32Array(size);
  cellSumX = new Float64Array(size);
  cellSumY = new Float64Array(size);
  cellMinX = new Float64Array(size);
  cellMinY = new Float64Array(size);
  cellMaxX = new Float64Array(size);
  cellMaxY = new Float64Array(size);
  cellKinds = drawColors.length;
  cellTypes = new Int32Array(size * cellKinds);
}

// Single points are collected and drawn as one path per type: one fill per colour costs far
// less than one drawImage per point on a software-rendered canvas.
let batchX = new Float32Array(4096);
let batchY = new Float32Array(4096);
let batchT = new Uint8Array(4096);
let batchN = 0;

function drawPoint(i, x, y) {
  queuePoint(x, y, drawCodes[i]);
  addHit(x, y, POINT_R + 2, i);
}

function queuePoint(x, y, code) {
  if (batchN === batchX.length) {
    const grow = (a) => { const b = new a.constructor(a.length * 2); b.set(a); return b; };
    batchX = grow(batchX); batchY = grow(batchY); batchT = grow(batchT);
  }
  batchX[batchN] = x; batchY[batchN] = y; batchT[batchN] = code;
  batchN++;
}

function flushPoints() {
  ctx.lineWidth = 1;
  ctx.strokeStyle = theme === 'light' ? 'rgba(15, 23, 42, 0.75)' : 'rgba(0, 0, 0, 0.6)';
  for (let t = 0; t < drawColors.length; t++) {
    let any = false;
    ctx.beginPath();
    for (let j = 0; j < batchN; j++) {
      if (batchT[j] !== t) continue;
      ctx.moveTo(batchX[j] + POINT_R, batchY[j]);
      ctx.arc(batchX[j], batchY[j], POINT_R, 0, 2 * Math.PI);
      any = true;
    }
    if (!any) continue;
    ctx.fillStyle = drawColors[t];
    ctx.fill();
    ctx.stroke();
  }
  batchN = 0;
}

function shortCount(n) {
  if (n < 1000) return String(n);
  if (n < 10000) return (n / 1000).toFixed(1).replace(/\.0$/, '') + 'k';
  if (n < 1000000) return Math.round(n / 1000) + 'k';
  return (n / 1000000).toFixed(1).replace(/\.0$/, '') + 'M';
}

// Every point in the view (plus a symbol's margin), in index order; at most `limit` drawn.
// `ids` (ascending point numbers, `n` of them) are the only candidates when given.
function drawSingles(w, h, ox, oy, scale, limit, ids, n) {
  const m = POINT_R + 2;
  let shown = 0, total = 0;
  // Locals: the page's shared names cost a lookup each time in a loop this hot.
  if (!ids) n = count;
  const xs = px, ys = py, f = scale / FIXED_ONE;
  for (let k = 0; k < n; k++) {
    const i = ids ? ids[k] : k;
    if (xs[i] === NONE) continue;
    const x = xs[i] * f - ox;
    if (!(x >= -m && x <= w + m)) continue;
    const y = ys[i] * f - oy;
    if (!(y >= -m && y <= h + m)) continue;
    const inside = x >= 0 && x <= w && y >= 0 && y <= h;
    if (inside) total++;
    if (shown < limit && (inside || limit === Infinity)) {
      drawPoint(i, x, y);
      shown++;
    }
  }
  flushPoints();
  return [shown, total];
}

// Adds point i (at world pixels X, Y) to its grid cell c.
function addToCell(c, i, X, Y, code) {
  if (cellCount[c]++ === 0) {
    cellFirst[c] = i;
    cellSumX[c] = cellMinX[c] = cellMaxX[c] = X;
    cellSumY[c] = cellMinY[c] = cellMaxY[c] = Y;
  } else {
    cellSumX[c] += X;
    cellSumY[c] += Y;
    if (X < cellMinX[c]) cellMinX[c] = X;
    if (X > cellMaxX[c]) cellMaxX[c] = X;
    if (Y < cellMinY[c]) cellMinY[c] = Y;
    if (Y > cellMaxY[c]) cellMaxY[c] = Y;
  }
  cellTypes[c * cellKinds + code]++;
}

// The grid cells in view: c0, r0 the first column and row, then the numbers of columns and rows.
function viewGrid(w, h, ox, oy) {
  const c0 = Math.floor(ox / CELL_PX), r0 = Math.floor(oy / CELL_PX);
  return [c0, r0, Math.floor((ox + w) / CELL_PX) - c0 + 1, Math.floor((oy + h) / CELL_PX) - r0 + 1];
}

function resetCells(cells) {
  ensureCells(cells);
  cellCount.fill(0, 0, cells);
  cellTypes.fill(0, 0, cells * cellKinds);
}

// Points from..to-1 into the grid of the view.
function gridRange(from, to, scale, c0, r0, cols, rows) {
  // Locals: the page's shared names cost a lookup each time in a loop this hot.
  const xs = px, ys = py, types = drawCodes, f = scale / FIXED_ONE, kinds = cellKinds;
  const cCount = cellCount, cFirst = cellFirst, cTypes = cellTypes;
  const sumX = cellSumX, sumY = cellSumY, minX = cellMinX, minY = cellMinY, maxX = cellMaxX, maxY = cellMaxY;
  const cellPx = CELL_PX;
  for (let i = from; i < to; i++) {
    if (xs[i] === NONE) continue;
    const X = xs[i] * f;
    const cx = Math.floor(X / cellPx) - c0;
    if (!(cx >= 0 && cx < cols)) continue;
    const Y = ys[i] * f;
    const cy = Math.floor(Y / cellPx) - r0;
    if (!(cy >= 0 && cy < rows)) continue;
    const c = cy * cols + cx;
    if (cCount[c]++ === 0) {
      cFirst[c] = i;
      sumX[c] = minX[c] = maxX[c] = X;
      sumY[c] = minY[c] = maxY[c] = Y;
    } else {
      sumX[c] += X;
      sumY[c] += Y;
      if (X < minX[c]) minX[c] = X;
      if (X > maxX[c]) maxX[c] = X;
      if (Y < minY[c]) minY[c] = Y;
      if (Y > maxY[c]) maxY[c] = Y;
    }
    cTypes[c * kinds + types[i]]++;
  }
}

// The points of the first `runs` view runs into the grid of the view.
function gridRuns(runs, scale, c0, r0, cols, rows) {
  const xs = px, ys = py, types = drawCodes, order = pyramid.order, f = scale / FIXED_ONE, cellPx = CELL_PX;
  for (let k = 0; k < runs; k++) {
    for (let j = viewRuns[2 * k], e = viewRuns[2 * k + 1]; j < e; j++) {
      const i = order[j];
      const X = xs[i] * f;
      const cx = Math.floor(X / cellPx) - c0;
      if (!(cx >= 0 && cx < cols)) continue;
      const Y = ys[i] * f;
      const cy = Math.floor(Y / cellPx) - r0;
      if (!(cy >= 0 && cy < rows)) continue;
      addToCell(cy * cols + cx, i, X, Y, types[i]);
    }
  }
}

// The pyramid's cells count by the colouring on show, or by type.
function pyramidCounts() {
  if (colourCodes) return colourCounts;
  return pyramid.classes === drawColors.length ? pyramid.classCounts : null;
}

let viewKept = new Int32Array(0);
// Per cluster slot of the last draw: its kept cell, or -(grid cell + 1); for the diagnostics.
let clusterSource = new Int32Array(256);

function clusterSlot(slot, source, x0, y0, x1, y1, n) {
  if (slot >= clusterSize.length) {
    const grow = (a) => { const b = new a.constructor(a.length * 2); b.set(a); return b; };
    clusterExt = grow(clusterExt);
    clusterSize = grow(clusterSize);
    clusterSource = grow(clusterSource);
  }
  clusterSize[slot] = n;
  clusterSource[slot] = source;
  clusterExt[4 * slot] = x0;
  clusterExt[4 * slot + 1] = y0;
  clusterExt[4 * slot + 2] = x1;
  clusterExt[4 * slot + 3] = y1;
}

function drawCluster(x, y, n, colour, slot) {
  const r = Math.min(26, 11 + 2.2 * Math.log2(n));
  ctx.beginPath();
  ctx.arc(x, y, r, 0, 2 * Math.PI);
  ctx.globalAlpha = 0.35;
  ctx.fillStyle = colour;
  ctx.fill();
  ctx.globalAlpha = 1;
  ctx.beginPath();
  ctx.arc(x, y, r - 4, 0, 2 * Math.PI);
  ctx.fill();
  ctx.fillStyle = '#0b1220';
  ctx.fillText(shortCount(n), x, y);
  addHit(x, y, r, -(slot + 1));
}

function majority(counts, at, kinds) {
  let best = 0;
  for (let t = 1; t < kinds; t++) if (counts[at + t] > counts[at + best]) best = t;
  return best;
}

// Clusters of the view's grid at zoom z from the pyramid's kept cells, counting only the points
// of the others; `pyramidZoom` is a level of it.
function drawClusters(w, h, ox, oy, scale, pyramidZoom) {
  const [c0, r0, cols, rows] = viewGrid(w, h, ox, oy);
  const cells = cols * rows;
  resetCells(cells);
  const counts = pyramidCounts();
  if (viewKept.length < cells) viewKept = new Int32Array(Math.max(cells, 2 * viewKept.length));
  gridRuns(cellsInView(pyramidZoom, c0, r0, cols, rows, viewKept), scale, c0, r0, cols, rows);
  paintClusters(cells, ox, oy, scale, counts);
}

// Every point into the grid of view v, in slices; done(cells) once all are in.
function gridEveryPoint(v, alive, done) {
  const [c0, r0, cols, rows] = viewGrid(v.w, v.h, v.ox, v.oy);
  const cells = cols * rows;
  resetCells(cells);
  if (viewKept.length < cells) viewKept = new Int32Array(Math.max(cells, 2 * viewKept.length));
  viewKept.fill(-1, 0, cells);
  inSlices(count, function (from, to) { gridRange(from, to, v.scale, c0, r0, cols, rows); }, alive,
    function () { done(cells); });
}

// The counts by class of the kept cells the last draw showed.
let keptCounts = null;

// The grid's clusters and lone points onto the canvas; kept cells read the pyramid's `counts`.
function paintClusters(cells, ox, oy, scale, counts) {
  keptCounts = counts;
  // Single points first, clusters above them.
  for (let c = 0; c < cells; c++) {
    if (cellCount[c] === 1) drawPoint(cellFirst[c], cellSumX[c] - ox, cellSumY[c] - oy);
  }
  flushPoints();
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.font = '600 11px system-ui, sans-serif';
  const kinds = cellKinds, f = scale / FIXED_ONE;
  let slot = 0;
  for (let c = 0; c < cells; c++) {
    const k = viewKept[c];
    if (k >= 0) {
      const n = pyramid.count[k];
      clusterSlot(slot, k, pyramid.minX[k] * f, pyramid.minY[k] * f, pyramid.maxX[k] * f, pyramid.maxY[k] * f, n);
      const colour = drawColors[majority(counts, k * kinds, kinds)];
      drawCluster(pyramid.meanX[k] * f - ox, pyramid.meanY[k] * f - oy, n, colour, slot);
      slot++;
      continue;
    }
    const n = cellCount[c];
    if (n < 2) continue;
    clusterSlot(slot, -(c + 1), cellMinX[c], cellMinY[c], cellMaxX[c], cellMaxY[c], n);
    drawCluster(cellSumX[c] / n - ox, cellSumY[c] / n - oy, n, drawColors[majority(cellTypes, c * kinds, kinds)], slot);
    slot++;
  }
  clusterCount = slot;
}
let clusterCount = 0;

// The points that may lie in the view (plus `margin`) at zoom z, by the pyramid: their number,
// the runs of them in viewRuns (the sparse cells' first, then the kept cells', whose numbers
// are in runCells), and the number of sparse runs.
function runsInView(w, h, ox, oy, margin, z) {
  const [c0, r0, cols, rows] = viewGrid(w + 2 * margin, h + 2 * margin, ox - margin, oy - margin);
  if (viewKept.length < cols * rows) viewKept = new Int32Array(Math.max(cols * rows, 2 * viewKept.length));
  const sparse = cellsInView(z, c0, r0, cols, rows, viewKept);
  let runs = sparse;
  if (runCells.length < cols * rows) runCells = new Int32Array(Math.max(cols * rows, 2 * runCells.length));
  for (let c = 0; c < cols * rows; c++) {
    const k = viewKept[c];
    if (k < 0) continue;
    if (2 * runs + 2 > viewRuns.length) {
      const b = new Uint32Array(viewRuns.length * 2);
      b.set(viewRuns);
      viewRuns = b;
    }
    runCells[runs - sparse] = k;
    viewRuns[2 * runs] = pyramid.start[k];
    viewRuns[2 * runs + 1] = pyramid.start[k] + pyramid.count[k];
    runs++;
  }
  let total = 0;
  for (let k = 0; k < runs; k++) total += viewRuns[2 * k + 1] - viewRuns[2 * k];
  return [runs, total, sparse];
}
let runCells = new Int32Array(0);   // the kept cell of each run after the sparse ones

// The point numbers of the first `runs` view runs, ascending.
let candidates = new Uint32Array(0);

function candidatesOf(runs, total) {
  if (candidates.length < total) candidates = new Uint32Array(Math.max(total, 2 * candidates.length));
  const order = pyramid.order;
  let n = 0;
  for (let k = 0; k < runs; k++) {
    for (let j = viewRuns[2 * k], e = viewRuns[2 * k + 1]; j < e; j++) candidates[n++] = order[j];
  }
  const ids = candidates.subarray(0, n);
  ids.sort();
  return ids;
}

// Single points where few are in view, by the pyramid's level z; above singlesMax the deepest
// cells cluster them.
function drawSinglesOrClusters(w, h, ox, oy, scale, z) {
  const [runs, total] = runsInView(w, h, ox, oy, POINT_R + 2, z);
  if (total > singlesMax) return drawClusters(w, h, ox, oy, scale, z);
  const ids = candidatesOf(runs, total);
  return drawSingles(w, h, ox, oy, scale, Infinity, ids, ids.length);
}

// Over every point in slices: the numbers of those in view v (plus `margin`; `inside` only those
// within it), ascending, the first `max` of them kept; done(ids, number of such points).
function findEveryPoint(v, margin, max, alive, done) {
  const m = margin, w = v.w, h = v.h, ox = v.ox, oy = v.oy, f = v.scale / FIXED_ONE;
  let kept = 0, total = 0;
  inSlices(count, function (from, to) {
    const xs = px, ys = py;
    for (let i = from; i < to; i++) {
      const x = xs[i] * f - ox;
      if (!(x >= -m && x <= w + m) || xs[i] === NONE) continue;
      const y = ys[i] * f - oy;
      if (!(y >= -m && y <= h + m)) continue;
      total++;
      if (kept === max) continue;
      if (kept === candidates.length) {
        const b = new Uint32Array(Math.max(1024, 2 * kept));
        b.set(candidates);
        candidates = b;
      }
      candidates[kept++] = i;
    }
  }, alive, function () { done(candidates.subarray(0, kept), total); });
}

// Show in view: at most `cap` points, the first in list order when the candidates are few
// enough to sort; beyond that the first found, cell by cell, with an exact count: cells whose
// points all lie inside count whole, cells across the edge are read by their children.
function drawInView(w, h, ox, oy, scale, z) {
  const [runs, total, sparse] = runsInView(w, h, ox, oy, 0, z);
  if (total <= singlesMax) {
    const ids = candidatesOf(runs, total);
    return drawSingles(w, h, ox, oy, scale, cap, ids, ids.length);
  }
  const view = { w: w, h: h, ox: ox, oy: oy, f: scale / FIXED_ONE, shown: 0, inside: 0 };
  for (let k = 0; k < runs; k++) {
    if (k < sparse) inViewRun(viewRuns[2 * k], viewRuns[2 * k + 1], view, false);
    else inViewCell(runCells[k - sparse], z, view);
  }
  flushPoints();
  return [view.shown, view.inside];
}

// The points of a run of the order inside the view (all of them when `whole`): counted, and
// drawn while fewer than `cap` are.
function inViewRun(s, e, view, whole) {
  const xs = px, ys = py, order = pyramid.order, f = view.f, ox = view.ox, oy = view.oy, w = view.w, h = view.h;
  if (whole) {
    for (let j = s; j < e && view.shown < cap; j++, view.shown++) {
      const i = order[j];
      drawPoint(i, xs[i] * f - ox, ys[i] * f - oy);
    }
    view.inside += e - s;
    return;
  }
  for (let j = s; j < e; j++) {
    const i = order[j];
    const x = xs[i] * f - ox, y = ys[i] * f - oy;
    if (!whole && !(x >= 0 && x <= w && y >= 0 && y <= h)) continue;
    view.inside++;
    if (view.shown < cap) {
      drawPoint(i, x, y);
      view.shown++;
    }
  }
}

// The points of kept cell c of zoom z inside the view, by the extent of its points.
function inViewCell(c, z, view) {
  const p = pyramid, f = view.f;
  const x0 = p.minX[c] * f - view.ox, x1 = p.maxX[c] * f - view.ox;
  const y0 = p.minY[c] * f - view.oy, y1 = p.maxY[c] * f - view.oy;
  if (x1 < 0 || x0 > view.w || y1 < 0 || y0 > view.h) return;
  const s = p.start[c], e = s + p.count[c];
  if (x0 >= 0 && x1 <= view.w && y0 >= 0 && y1 <= view.h) return inViewRun(s, e, view, true);
  if (z === PYRAMID_LEVELS - 1) return inViewRun(s, e, view, false);
  const b = [s, p.bounds[3 * c], p.bounds[3 * c + 1], p.bounds[3 * c + 2], e];
  for (let q = 0; q < 4; q++) {
    if (b[q + 1] - b[q] >= p.denseFrom) inViewCell(findCell(z + 1, p.keys[c] * 4 + q), z + 1, view);
    else inViewRun(b[q], b[q + 1], view, false);
  }
}

// ---- Coverage ----------------------------------------------------------------------------
// Cells the program counted for one zoom, anchored to the world: they stay right while the map
// pans and are left out at any other zoom until the program sends the new ones.
let coverage = null;

function b64bytes(text) {
  const bin = atob(typeof text === 'string' ? text : '');
  const a = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) a[i] = bin.charCodeAt(i);
  return a;
}

function setCoverage(c) {
  const had = coverage !== null;
  coverage = null;
  if (c && typeof c === 'object' && Array.isArray(c.palette) && Number.isFinite(c.zoom) &&
      Number.isFinite(c.left) && Number.isFinite(c.top) && c.cell > 0 && c.columns > 0) {
    const cells = b64bytes(c.cells), codes = b64bytes(c.codes);
    const n = codes.length;
    if (cells.length === 4 * n) {
      coverage = {
        zoom: c.zoom, left: c.left, top: c.top, cell: c.cell, columns: c.columns, count: n,
        cells: new Uint32Array(cells.buffer), codes: codes, palette: c.palette.map(String),
      };
    }
  }
  if (had || coverage) redraw();
}

function drawCoverage(ox, oy) {
  const c = coverage;
  if (!c || c.zoom !== drawZoom) return;
  ctx.globalAlpha = 0.55;
  for (let t = 0; t < c.palette.length; t++) {
    ctx.fillStyle = c.palette[t];
    ctx.beginPath();
    for (let k = 0; k < c.count; k++) {
      if (c.codes[k] !== t) continue;
      const col = c.cells[k] % c.columns, row = Math.floor(c.cells[k] / c.columns);
      ctx.rect(c.left + col * c.cell - ox, c.top + row * c.cell - oy, c.cell, c.cell);
    }
    ctx.fill();
  }
  ctx.globalAlpha = 1;
}

// ---- A draw ------------------------------------------------------------------------------
// The map's view as a draw takes it.
function viewNow() {
  const size = map.getSize(), origin = map.containerPointToLayerPoint([0, 0]);
  const zoom = map.getZoom(), pixelOrigin = map.getPixelOrigin();
  return {
    w: size.x, h: size.y, origin: origin, zoom: zoom, bounds: map.getBounds(),
    scale: 256 * Math.pow(2, zoom), ox: pixelOrigin.x + origin.x, oy: pixelOrigin.y + origin.y,
    // The pyramid's levels are whole zooms.
    level: usePyramid && Number.isInteger(zoom) ? Math.min(zoom, PYRAMID_LEVELS - 1) : -1,
    list: pointsGeneration,
    coarse: preview,   // a list on its way, drawn from its pyramid's top
  };
}

// The canvas is sized in steps, past the view's right and bottom edges: a new size of its
// store waits for the frames in flight (seconds on a busy machine, while the window's paint
// waits for the page), and a map view a few pixels taller or shorter keeps it.
const CANVAS_STEP = 128;

function canvasSide(px) {
  return Math.max(CANVAS_STEP, Math.ceil(px / CANVAS_STEP) * CANVAS_STEP);
}

// Puts the canvas over view v, empty but for the coverage, with no hit targets.
function startCanvas(v) {
  const dpr = window.devicePixelRatio || 1;
  const cw = canvasSide(v.w), ch = canvasSide(v.h);
  if (canvas.width !== Math.round(cw * dpr) || canvas.height !== Math.round(ch * dpr)) {
    canvas.width = Math.round(cw * dpr);
    canvas.height = Math.round(ch * dpr);
    canvas.style.width = cw + 'px';
    canvas.style.height = ch + 'px';
  }
  drawOrigin = v.origin;
  L.DomUtil.setPosition(canvas, drawOrigin);
  drawZoom = v.zoom;
  drawBounds = v.bounds;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, cw, ch);
  drawCoverage(v.ox, v.oy);
  hitCount = 0;
  clusterCount = 0;
}

// The draw asked for last; a pass over every point for an older one stops at its next slice,
// and the canvas keeps the last finished draw until the newer one is done.
let drawJob = 0;
let drawPending = false;
const afterDraw = [];
let drawnLists = [];   // the point list (pointsGeneration) of each finished draw, the last 32
let drawnCoarse = false;   // the last finished draw came from a pyramid's top

// Runs fn once the draw asked for last is on the canvas: at once when it is.
function whenDrawn(fn) {
  if (!drawPending) return fn();
  if (!afterDraw.includes(fn)) afterDraw.push(fn);
}

function finishDraw(v, t0, paint) {
  startCanvas(v);
  paint();
  drawPending = false;
  drawnCoarse = v.coarse !== null;
  drawnLists.push(v.list);
  if (drawnLists.length > 32) drawnLists = drawnLists.slice(-32);
  timing.redraw = performance.now() - t0;
  for (const fn of afterDraw.splice(0)) fn();
}

function reportInView(shownAndTotal) {
  report('notify_in_view_count', shownAndTotal);
}

// Draws the points in view. From the pyramid (or a list too small to matter) it is done on
// return; from every point of a large list it is done in slices, after the return.
function redraw() {
  const t0 = performance.now(), job = ++drawJob, v = viewNow();
  const alive = function () { return job === drawJob; };
  drawPending = true;
  drawCodes = colourCodes || pt;
  drawColors = colourCodes ? colourPalette : typeColors;
  const withPyramid = pyramid !== null && v.level >= 0, counted = withPyramid && pyramidCounts() !== null;
  const finish = function (paint) { finishDraw(v, t0, paint); };
  if (v.coarse) {
    finish(function () { drawCoarse(v); });
  } else if (mode === 'show_in_view') {
    if (withPyramid) {
      finish(function () { reportInView(drawInView(v.w, v.h, v.ox, v.oy, v.scale, v.level)); });
    } else {
      findEveryPoint(v, 0, cap, alive, function (ids, total) {
        finish(function () {
          reportInView([drawSingles(v.w, v.h, v.ox, v.oy, v.scale, cap, ids, ids.length)[0], total]);
        });
      });
    }
  } else if (v.zoom >= SINGLE_FROM_ZOOM && counted) {
    finish(function () { drawSinglesOrClusters(v.w, v.h, v.ox, v.oy, v.scale, v.level); });
  } else if (v.zoom >= SINGLE_FROM_ZOOM) {
    // Counted first: a path of millions of points would take the renderer gigabytes.
    findEveryPoint(v, POINT_R + 2, singlesMax, alive, function (ids, total) {
      if (total <= singlesMax) {
        return finish(function () { drawSingles(v.w, v.h, v.ox, v.oy, v.scale, Infinity, ids, ids.length); });
      }
      gridEveryPoint(v, alive, function (cells) {
        finish(function () { paintClusters(cells, v.ox, v.oy, v.scale, null); });
      });
    });
  } else if (counted) {
    finish(function () { drawClusters(v.w, v.h, v.ox, v.oy, v.scale, v.level); });
  } else {
    gridEveryPoint(v, alive, function (cells) {
      finish(function () { paintClusters(cells, v.ox, v.oy, v.scale, null); });
    });
  }
  return timing.redraw;
}

function reportBounds() {
  let b = null;
  try {
    b = map.getBounds();
  } catch (err) {
    b = null;
  }
  if (b && b.isValid()) {
    report('notify_map_bounds', [num(b.getSouth()), num(b.getNorth()), num(b.getWest()), num(b.getEast())]);
  } else {
    report('notify_map_bounds', ['NaN', 'NaN', 'NaN', 'NaN']);
  }
}

// Redraws whenever the map moves, and keeps the last drawing in place while it zooms.
function followMap() {
  map.on('zoomanim', function (e) {
    if (!drawBounds) return;
    const scale = map.getZoomScale(e.zoom, drawZoom);
    const offset = map._latLngBoundsToNewLayerBounds(drawBounds, e.zoom, e.center).min;
    L.DomUtil.setTransform(canvas, offset, scale);
  });
  map.on('moveend', function () {
    redraw();
    reportBounds();
  });
  map.on('resize viewreset', redraw);
}
