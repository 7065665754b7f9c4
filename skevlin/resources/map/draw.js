// Drawing: the points in view on one canvas, clustered per redraw with a screen-space grid, so
// a million points cost one linear pass per redraw and no DOM element per point; and the hit
// targets of the last draw for the pointer.
'use strict';

const CELL_PX = 60;              // clustering grid cell, screen pixels
const SINGLE_FROM_ZOOM = 18;     // from this zoom on, cluster mode draws every point alone
const POINT_R = 4.5;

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
  if (batchN === batchX.length) {
    const grow = (a) => { const b = new a.constructor(a.length * 2); b.set(a); return b; };
    batchX = grow(batchX); batchY = grow(batchY); batchT = grow(batchT);
  }
  batchX[batchN] = x; batchY[batchN] = y; batchT[batchN] = drawCodes[i];
  batchN++;
  addHit(x, y, POINT_R + 2, i);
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
function drawSingles(w, h, ox, oy, scale, limit) {
  const m = POINT_R + 2;
  let shown = 0, total = 0;
  // Locals: the page's shared names cost a lookup each time in a loop this hot.
  const n = count, xs = px, ys = py;
  for (let i = 0; i < n; i++) {
    const x = xs[i] * scale - ox;
    if (!(x >= -m && x <= w + m)) continue;
    const y = ys[i] * scale - oy;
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

function drawClusters(w, h, ox, oy, scale) {
  const c0 = Math.floor(ox / CELL_PX), r0 = Math.floor(oy / CELL_PX);
  const cols = Math.floor((ox + w) / CELL_PX) - c0 + 1;
  const rows = Math.floor((oy + h) / CELL_PX) - r0 + 1;
  const cells = cols * rows;
  ensureCells(cells);
  cellCount.fill(0, 0, cells);
  const kinds = cellKinds;
  cellTypes.fill(0, 0, cells * kinds);
  // Locals: the page's shared names cost a lookup each time in a loop this hot.
  const n = count, xs = px, ys = py, types = drawCodes;
  const cCount = cellCount, cFirst = cellFirst, cTypes = cellTypes;
  const sumX = cellSumX, sumY = cellSumY, minX = cellMinX, minY = cellMinY, maxX = cellMaxX, maxY = cellMaxY;
  const cellPx = CELL_PX;
  for (let i = 0; i < n; i++) {
    const X = xs[i] * scale;
    const cx = Math.floor(X / cellPx) - c0;
    if (!(cx >= 0 && cx < cols)) continue;
    const Y = ys[i] * scale;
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

  // Single points first, clusters above them.
  for (let c = 0; c < cells; c++) {
    if (cellCount[c] === 1) drawPoint(cellFirst[c], cellSumX[c] - ox, cellSumY[c] - oy);
  }
  flushPoints();
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.font = '600 11px system-ui, sans-serif';
  let slot = 0;
  for (let c = 0; c < cells; c++) {
    const n = cellCount[c];
    if (n < 2) continue;
    const x = cellSumX[c] / n - ox, y = cellSumY[c] / n - oy;
    let best = 0;
    for (let t = 1; t < kinds; t++) if (cellTypes[c * kinds + t] > cellTypes[c * kinds + best]) best = t;
    const r = Math.min(26, 11 + 2.2 * Math.log2(n));
    ctx.beginPath();
    ctx.arc(x, y, r, 0, 2 * Math.PI);
    ctx.globalAlpha = 0.35;
    ctx.fillStyle = drawColors[best];
    ctx.fill();
    ctx.globalAlpha = 1;
    ctx.beginPath();
    ctx.arc(x, y, r - 4, 0, 2 * Math.PI);
    ctx.fill();
    ctx.fillStyle = '#0b1220';
    ctx.fillText(shortCount(n), x, y);
    if (4 * slot + 4 > clusterExt.length) {
      const b = new Float64Array(clusterExt.length * 2);
      b.set(clusterExt);
      clusterExt = b;
      const sizes = new Int32Array(clusterSize.length * 2);
      sizes.set(clusterSize);
      clusterSize = sizes;
    }
    clusterSize[slot] = n;
    clusterExt[4 * slot] = cellMinX[c];
    clusterExt[4 * slot + 1] = cellMinY[c];
    clusterExt[4 * slot + 2] = cellMaxX[c];
    clusterExt[4 * slot + 3] = cellMaxY[c];
    addHit(x, y, r, -(slot + 1));
    slot++;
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

function redraw() {
  const t0 = performance.now();
  const size = map.getSize();
  const dpr = window.devicePixelRatio || 1;
  const w = size.x, h = size.y;
  if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
    canvas.style.width = w + 'px';
    canvas.style.height = h + 'px';
  }
  drawOrigin = map.containerPointToLayerPoint([0, 0]);
  L.DomUtil.setPosition(canvas, drawOrigin);
  drawZoom = map.getZoom();
  drawBounds = map.getBounds();
  drawCodes = colourCodes || pt;
  drawColors = colourCodes ? colourPalette : typeColors;
  const scale = 256 * Math.pow(2, drawZoom);
  const pixelOrigin = map.getPixelOrigin();
  const ox = pixelOrigin.x + drawOrigin.x, oy = pixelOrigin.y + drawOrigin.y;

  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, w, h);
  drawCoverage(ox, oy);
  hitCount = 0;
  if (mode === 'show_in_view') {
    const [shown, total] = drawSingles(w, h, ox, oy, scale, cap);
    report('notify_in_view_count', [shown, total]);
  } else if (drawZoom >= SINGLE_FROM_ZOOM) {
    drawSingles(w, h, ox, oy, scale, Infinity);
  } else {
    drawClusters(w, h, ox, oy, scale);
  }
  timing.redraw = performance.now() - t0;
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
