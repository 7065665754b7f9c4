// The map page. Points live in typed arrays (projected once), are drawn on one canvas and
// clustered per redraw with a screen-space grid over the points in view, so a million points
// cost one linear pass per redraw and no DOM element per point.
//
// Every text that comes from a survey file is shown through textContent only: SSIDs are
// chosen by whoever runs an access point.
(function () {
  'use strict';

  const TYPE_NAMES = ['WIFI', 'LTE', 'BLE', 'BT', 'OTHER'];
  const TYPE_COLORS = ['#00d4ff', '#22c55e', '#a855f7', '#f59e0b', '#94a3b8'];
  const OTHER = 4;
  const CELL_PX = 60;              // clustering grid cell, screen pixels
  const SINGLE_FROM_ZOOM = 18;     // from this zoom on, cluster mode draws every point alone
  const POINT_R = 4.5;
  const MAX_LAT = 85.0511287798;   // Web Mercator's limit, as Leaflet clamps it
  const HOVER_FIELDS = [['bssid', 'BSSID'], ['type', 'Type'], ['signal', 'Signal'],
    ['channel', 'Channel'], ['encryption', 'Encryption']];

  // ---- Reports to the program -------------------------------------------------------------
  let bridge = null;
  const outbox = [];

  function report(name, args) {
    if (bridge) {
      bridge[name].apply(bridge, args);
    } else {
      outbox.push([name, args]);
    }
  }

  // The channel speaks JSON, which has no NaN; "NaN" as text converts to a NaN double.
  function num(v) {
    return Number.isFinite(v) ? v : 'NaN';
  }

  if (window.qt && window.qt.webChannelTransport && window.QWebChannel) {
    new QWebChannel(window.qt.webChannelTransport, function (channel) {
      if (!channel.objects.bridge) return;
      bridge = channel.objects.bridge;
      for (const [name, args] of outbox.splice(0)) bridge[name].apply(bridge, args);
    });
  }

  // ---- Map --------------------------------------------------------------------------------
  const map = L.map('map', {
    doubleClickZoom: false,   // handled below: a double-click on a cluster fits its points
    maxZoom: 20,
    minZoom: 1,
    worldCopyJump: false,
  }).setView([20, 0], 2);

  map.createPane('skevlinPoints').style.zIndex = 450;
  const highlightPane = map.createPane('skevlinHighlight');
  highlightPane.style.zIndex = 640;
  highlightPane.style.pointerEvents = 'none';

  const canvas = L.DomUtil.create('canvas', 'skevlin-points leaflet-zoom-animated',
    map.getPane('skevlinPoints'));
  const ctx = canvas.getContext('2d');
  const card = document.getElementById('hover-card');

  let tileLayer = null;
  let highlight = null;
  let cap = 2000;
  let theme = 'dark';
  let mode = 'cluster';

  // Points: typed arrays for drawing, and where each MapPoint record is: either the parsed
  // objects (lists sent in a statement) or byte ranges of the received payload parts, parsed one
  // record at a time when hovered (lists fetched out of band).
  let objects = [];
  let rawParts = [];
  let rawPart = new Uint16Array(0);
  let rawStart = new Int32Array(0);
  let rawEnd = new Int32Array(0);
  let count = 0;
  let px = new Float64Array(0);   // Web Mercator x in [0, 1]
  let py = new Float64Array(0);   // Web Mercator y in [0, 1]
  let pt = new Uint8Array(0);     // type code, index into TYPE_NAMES
  let extent = null;              // [south, west, north, east] of the valid points
  const decoder = new TextDecoder();

  function pointAt(k) {
    if (!(k >= 0 && k < count)) return undefined;
    if (objects) return objects[k];
    const bytes = rawParts[rawPart[k]];
    if (!bytes) return undefined;   // its part is still on its way
    return JSON.parse(decoder.decode(bytes.subarray(rawStart[k], rawEnd[k])));
  }

  const timing = { transfer: 0, parse: 0, index: 0, draw: 0, redraw: 0, source: '' };

  // ---- Hit targets of the last draw (canvas coordinates) -----------------------------------
  let hitCount = 0;
  let hitX = new Float32Array(1024);
  let hitY = new Float32Array(1024);
  let hitR = new Float32Array(1024);
  let hitId = new Int32Array(1024);   // >= 0: point index; < 0: -(cluster slot + 1)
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

  // ---- Indexing ---------------------------------------------------------------------------
  function typeCode(value, cache) {
    if (typeof value !== 'string') return OTHER;
    let code = cache.get(value);
    if (code === undefined) {
      const i = TYPE_NAMES.indexOf(value.trim().toUpperCase());
      code = i < 0 ? OTHER : i;
      cache.set(value, code);
    }
    return code;
  }

  // Extent and projection, shared by both ways of indexing.
  let south, north, west, east;

  function resetExtent() {
    south = Infinity; north = -Infinity; west = Infinity; east = -Infinity;
  }

  function place(i, lat, lon) {
    if (Number.isFinite(lat) && Number.isFinite(lon)) {
      if (lat < south) south = lat;
      if (lat > north) north = lat;
      if (lon < west) west = lon;
      if (lon > east) east = lon;
      const c = lat > MAX_LAT ? MAX_LAT : lat < -MAX_LAT ? -MAX_LAT : lat;
      const sin = Math.sin(c * (Math.PI / 180));
      px[i] = 0.5 + lon / 360;
      py[i] = 0.5 - Math.log((1 + sin) / (1 - sin)) / (4 * Math.PI);
    } else {
      px[i] = NaN;
      py[i] = NaN;
    }
  }

  function finishExtent() {
    extent = south <= north ? [south, west, north, east] : null;
  }

  function index(list) {
    objects = Array.isArray(list) ? list : [];
    rawParts = [];
    count = objects.length;
    px = new Float64Array(count);
    py = new Float64Array(count);
    pt = new Uint8Array(count);
    resetExtent();
    const cache = new Map();
    for (let i = 0; i < count; i++) {
      const p = objects[i];
      const lat = p ? p.lat : NaN, lon = p ? p.lon : NaN;
      place(i, typeof lat === 'number' ? lat : NaN, typeof lon === 'number' ? lon : NaN);
      pt[i] = p ? typeCode(p.type, cache) : OTHER;
    }
    finishExtent();
  }

  // ---- Scanning payload bytes ------------------------------------------------------------------
  // The payload's layout is fixed by the program ({"lat": n, "lon": n[, "key": "text"]...}, ", "
  // between elements, every quote inside a text escaped), so one pass over the bytes finds the
  // coordinates, the type and each record's range, without building a million objects.
  const POW10 = [];
  for (let i = 0; i <= 22; i++) POW10.push(Number('1e' + i));

  function readNumber(b, p, q) {
    let i = p, neg = false;
    if (b[i] === 45) { neg = true; i++; }
    let mant = 0, digits = 0, frac = 0, dot = false;
    for (; i < q; i++) {
      const c = b[i];
      if (c >= 48 && c <= 57) {
        if (mant !== 0 || c !== 48) digits++;
        mant = mant * 10 + (c - 48);
        if (dot) frac++;
      } else if (c === 46 && !dot) {
        dot = true;
      } else {
        digits = 99;   // exponent: the exact slow path
        break;
      }
    }
    // Both terms exact, so the one division rounds correctly, as JSON.parse would.
    if (digits <= 15 && frac <= 22 && i > p + (neg ? 1 : 0)) return neg ? -mant / POW10[frac] : mant / POW10[frac];
    const v = Number(String.fromCharCode.apply(null, b.subarray(p, q)));
    if (Number.isNaN(v)) throw new Error('bad number at ' + p);
    return v;
  }

  const textTypeCache = new Map();
  const TYPE_BYTES = TYPE_NAMES.map((name) => Array.from(name, (ch) => ch.charCodeAt(0)));

  // The type of the text in bytes [s, e). The usual exact names are compared in place (no
  // allocation per point); anything else is decoded and judged like a parsed record.
  function typeFromBytes(b, s, e) {
    if (s < 0) return OTHER;
    const len = e - s;
    for (let t = 0; t < TYPE_BYTES.length; t++) {
      const name = TYPE_BYTES[t];
      if (name.length !== len) continue;
      let i = 0;
      while (i < len && b[s + i] === name[i]) i++;
      if (i === len) return t;
    }
    return typeCode(JSON.parse('"' + decoder.decode(b.subarray(s, e)) + '"'), textTypeCache);
  }

  function fail(p) {
    throw new Error('unexpected payload byte at ' + p);
  }

  // An index being built from payload parts, apart from the points on show until it is done.
  function newBuild(capacity) {
    return {
      n: 0, s: Infinity, no: -Infinity, w: Infinity, e: -Infinity,
      px: new Float64Array(capacity), py: new Float64Array(capacity), pt: new Uint8Array(capacity),
      part: new Uint16Array(capacity), start: new Int32Array(capacity), end: new Int32Array(capacity),
    };
  }

  function growBuild(B) {
    const size = B.px.length * 2 + 1024;
    const g = (a) => { const c = new a.constructor(size); c.set(a); return c; };
    B.px = g(B.px); B.py = g(B.py); B.pt = g(B.pt); B.part = g(B.part); B.start = g(B.start); B.end = g(B.end);
  }

  // Appends the elements of one part to B. Only the coordinates are read byte by byte; the end of
  // an element is found with a native search for "}" (a "}" inside a text is never followed by
  // ", {\"", whose quote would be escaped there), and the type, always the last member, is read
  // backwards from that end.
  function scanPart(b, partNo, B) {
    const L = b.length;
    let p = b[0] === 91 ? 1 : 0;
    if (b[p] === 93) return;                            // "[]"
    let n = B.n, s = B.s, no = B.no, w = B.w, e = B.e;
    let bx = B.px, by = B.py, bt = B.pt, bpart = B.part, bstart = B.start, bend = B.end;
    const K = Math.PI / 180, Y = 4 * Math.PI;
    while (p < L) {
      if (b[p] !== 123 || b[p + 2] !== 108 || b[p + 7] !== 32) fail(p);   // {"lat": 
      const start = p;
      let q = p + 8;
      while (q < L && b[q] !== 44) q++;
      const lat = readNumber(b, p + 8, q);
      if (b[q + 3] !== 108 || b[q + 8] !== 32) fail(q);                   // , "lon": 
      const l0 = q + 9;
      q = l0;
      while (q < L && b[q] !== 44 && b[q] !== 125) q++;
      const lon = readNumber(b, l0, q);
      let end = q;
      for (;;) {
        end = b.indexOf(125, end);
        if (end < 0) fail(q);
        const c1 = b[end + 1];
        if (c1 === 44 ? b[end + 2] === 32 && (end + 3 === L || (b[end + 3] === 123 && b[end + 4] === 34))
                      : c1 === 93 && end + 2 === L) break;
        end++;
      }
      let ts = -1, te = -1;
      if (b[end - 1] === 34) {
        // Opening quote of the last text: the nearest quote before it that is not escaped.
        let r = end - 2;
        for (;;) {
          while (r > q && b[r] !== 34) r--;
          let k = r - 1;
          while (b[k] === 92) k--;
          if ((r - 1 - k) % 2 === 0) break;
          r--;
        }
        if (b[r - 8] === 34 && b[r - 7] === 116 && b[r - 6] === 121 && b[r - 5] === 112 &&
            b[r - 4] === 101 && b[r - 3] === 34 && b[r - 2] === 58) {   // "type": 
          ts = r + 1;
          te = end - 1;
        }
      }
      if (n === bx.length) {
        B.n = n;
        growBuild(B);
        bx = B.px; by = B.py; bt = B.pt; bpart = B.part; bstart = B.start; bend = B.end;
      }
      if (Number.isFinite(lat) && Number.isFinite(lon)) {
        if (lat < s) s = lat;
        if (lat > no) no = lat;
        if (lon < w) w = lon;
        if (lon > e) e = lon;
        const sin = Math.sin((lat > MAX_LAT ? MAX_LAT : lat < -MAX_LAT ? -MAX_LAT : lat) * K);
        bx[n] = 0.5 + lon / 360;
        by[n] = 0.5 - Math.log((1 + sin) / (1 - sin)) / Y;
      } else {
        bx[n] = NaN;
        by[n] = NaN;
      }
      bt[n] = typeFromBytes(b, ts, te);
      bpart[n] = partNo;
      bstart[n] = start;
      bend[n] = end + 1;
      n++;
      p = end + 1;
      if (b[p] === 93) break;
      p += 2;
    }
    B.n = n; B.s = s; B.no = no; B.w = w; B.e = e;
  }

  // Puts a finished build on show.
  function useBuild(B, parts) {
    objects = null;
    rawParts = parts;
    count = B.n;
    px = B.px; py = B.py; pt = B.pt;
    rawPart = B.part; rawStart = B.start; rawEnd = B.end;
    extent = B.s <= B.no ? [B.s, B.w, B.no, B.e] : null;
  }

  // ---- Drawing ----------------------------------------------------------------------------
  // Reused clustering arrays, one slot per grid cell in view.
  let cellCount = new Int32Array(0);
  let cellFirst, cellSumX, cellSumY, cellMinX, cellMinY, cellMaxX, cellMaxY, cellTypes;

  function ensureCells(n) {
    if (cellCount.length >= n) return;
    const size = Math.max(n, cellCount.length * 2);
    cellCount = new Int32Array(size);
    cellFirst = new Int32Array(size);
    cellSumX = new Float64Array(size);
    cellSumY = new Float64Array(size);
    cellMinX = new Float64Array(size);
    cellMinY = new Float64Array(size);
    cellMaxX = new Float64Array(size);
    cellMaxY = new Float64Array(size);
    cellTypes = new Int32Array(size * 5);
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
    batchX[batchN] = x; batchY[batchN] = y; batchT[batchN] = pt[i];
    batchN++;
    addHit(x, y, POINT_R + 2, i);
  }

  function flushPoints() {
    ctx.lineWidth = 1;
    ctx.strokeStyle = theme === 'light' ? 'rgba(15, 23, 42, 0.75)' : 'rgba(0, 0, 0, 0.6)';
    for (let t = 0; t < TYPE_COLORS.length; t++) {
      let any = false;
      ctx.beginPath();
      for (let j = 0; j < batchN; j++) {
        if (batchT[j] !== t) continue;
        ctx.moveTo(batchX[j] + POINT_R, batchY[j]);
        ctx.arc(batchX[j], batchY[j], POINT_R, 0, 2 * Math.PI);
        any = true;
      }
      if (!any) continue;
      ctx.fillStyle = TYPE_COLORS[t];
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
    for (let i = 0; i < count; i++) {
      const x = px[i] * scale - ox;
      if (!(x >= -m && x <= w + m)) continue;
      const y = py[i] * scale - oy;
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
    cellTypes.fill(0, 0, cells * 5);
    for (let i = 0; i < count; i++) {
      const X = px[i] * scale;
      const cx = Math.floor(X / CELL_PX) - c0;
      if (!(cx >= 0 && cx < cols)) continue;
      const Y = py[i] * scale;
      const cy = Math.floor(Y / CELL_PX) - r0;
      if (!(cy >= 0 && cy < rows)) continue;
      const c = cy * cols + cx;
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
      cellTypes[c * 5 + pt[i]]++;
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
      for (let t = 1; t < 5; t++) if (cellTypes[c * 5 + t] > cellTypes[c * 5 + best]) best = t;
      const r = Math.min(26, 11 + 2.2 * Math.log2(n));
      ctx.beginPath();
      ctx.arc(x, y, r, 0, 2 * Math.PI);
      ctx.globalAlpha = 0.35;
      ctx.fillStyle = TYPE_COLORS[best];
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
    const scale = 256 * Math.pow(2, drawZoom);
    const pixelOrigin = map.getPixelOrigin();
    const ox = pixelOrigin.x + drawOrigin.x, oy = pixelOrigin.y + drawOrigin.y;

    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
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

  // ---- Pointer --------------------------------------------------------------------------------
  function hitAt(containerPoint) {
    if (stale) return -1;
    const lp = map.containerPointToLayerPoint(containerPoint);
    const x = lp.x - drawOrigin.x, y = lp.y - drawOrigin.y;
    for (let j = hitCount - 1; j >= 0; j--) {
      const dx = hitX[j] - x, dy = hitY[j] - y, r = hitR[j];
      if (dx * dx + dy * dy <= r * r) return j;
    }
    return -1;
  }

  function line(cls, text) {
    const div = document.createElement('div');
    div.className = cls;
    div.textContent = text;
    return div;
  }

  function showCard(containerPoint, lines) {
    card.replaceChildren(...lines);
    card.hidden = false;
    const size = map.getSize();
    const w = card.offsetWidth, h = card.offsetHeight;
    let x = containerPoint.x + 14, y = containerPoint.y + 14;
    if (x + w > size.x) x = Math.max(0, containerPoint.x - 14 - w);
    if (y + h > size.y) y = Math.max(0, containerPoint.y - 14 - h);
    card.style.left = x + 'px';
    card.style.top = y + 'px';
  }

  function hideCard() {
    card.hidden = true;
  }

  let hovered = -1;
  let hoverReported = false;
  let hoverPoint = null;

  function hoverCard(id, containerPoint) {
    const p = pointAt(id);
    if (!p) {
      showCard(containerPoint, [line('line', 'Loading\u2026')]);
      return;
    }
    const ssid = typeof p.ssid === 'string' && p.ssid !== '' ? p.ssid : '(no SSID)';
    const lines = [line('title', ssid)];
    for (const [key, label] of HOVER_FIELDS) {
      if (p[key] !== undefined && p[key] !== null) lines.push(line('line', label + ': ' + String(p[key])));
    }
    showCard(containerPoint, lines);
    if (!hoverReported) {
      hoverReported = true;
      report('notify_hover', [id, p]);
    }
  }

  // A record that arrives while its point is hovered is shown and reported then.
  function recordsArrived() {
    if (hovered >= 0 && !hoverReported && hoverPoint) hoverCard(hovered, hoverPoint);
  }

  map.on('mousemove', function (e) {
    const j = hitAt(e.containerPoint);
    map.getContainer().style.cursor = j >= 0 ? 'pointer' : '';
    if (j < 0) {
      hideCard();
      hovered = -1;
      return;
    }
    const id = hitId[j];
    if (id < 0) {
      hovered = -1;
      const members = clusterSize[-id - 1].toLocaleString('en-US');
      showCard(e.containerPoint, [line('title', members + ' devices'),
        line('line', 'Double-click to zoom in')]);
      return;
    }
    if (id !== hovered) {
      hovered = id;
      hoverReported = false;
    }
    hoverPoint = e.containerPoint;
    hoverCard(id, e.containerPoint);
  });

  map.on('mouseout', function () {
    hideCard();
    hovered = -1;
  });

  map.on('click', function (e) {
    const j = hitAt(e.containerPoint);
    if (j >= 0 && hitId[j] >= 0) report('notify_click', [hitId[j]]);
  });

  map.on('dblclick', function (e) {
    const j = hitAt(e.containerPoint);
    if (j >= 0 && hitId[j] < 0) {
      const slot = -hitId[j] - 1;
      const sw = map.unproject([clusterExt[4 * slot], clusterExt[4 * slot + 3]], drawZoom);
      const ne = map.unproject([clusterExt[4 * slot + 2], clusterExt[4 * slot + 1]], drawZoom);
      map.fitBounds(L.latLngBounds(sw, ne), { padding: [40, 40], maxZoom: map.getMaxZoom() });
      return;
    }
    const shift = e.originalEvent && e.originalEvent.shiftKey;
    map.setZoomAround(e.containerPoint, map.getZoom() + (shift ? -1 : 1));
  });

  // ---- Commands -----------------------------------------------------------------------------
  // While an out-of-band point list is on its way, later commands wait behind it, so that a
  // fitBounds sent after setPoints fits the new points.
  let busy = false;
  const waiting = [];

  function inOrder(fn) {
    return function () {
      if (busy) {
        waiting.push([fn, Array.from(arguments)]);
        return undefined;
      }
      return fn.apply(null, arguments);
    };
  }

  function drain() {
    while (!busy && waiting.length) {
      const [fn, args] = waiting.shift();
      fn.apply(null, args);
    }
  }

  // Point numbers the program no longer means: its list has changed and the new one is not
  // in force yet. Nothing is hovered or clicked meanwhile.
  let stale = false;

  function pointsStale() {
    stale = true;
    hideCard();
  }

  function afterIndex(t0, t1) {
    stale = false;
    redraw();
    timing.index = t1 - t0;
    timing.draw = performance.now() - t1;
    reportBounds();
  }

  function setPoints(list) {
    timing.source = 'statement';
    const t0 = performance.now();
    index(list);
    afterIndex(t0, performance.now());
  }

  function fetchBytes(url, done) {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', url, true);
    xhr.responseType = 'arraybuffer';
    xhr.onload = function () {
      if ((xhr.status === 0 || xhr.status === 200) && xhr.response) done(null, new Uint8Array(xhr.response));
      else done(new Error('status ' + xhr.status));
    };
    xhr.onerror = function () { done(new Error('transfer of ' + url + ' failed')); };
    xhr.send();
  }

  // Puts the program's index of the parts on show (layout in map_payload.h); false when it does
  // not fit the parts.
  function useIndex(buf, parts) {
    if (!buf || buf.byteLength < 40) return false;
    const head = new Uint32Array(buf, 0, 2);
    const n = head[0];
    if (head[1] !== parts.length || buf.byteLength !== 40 + 27 * n) return false;
    const ext = new Float64Array(buf, 8, 4);
    let off = 40;
    const x = new Float64Array(buf, off, n); off += 8 * n;
    const y = new Float64Array(buf, off, n); off += 8 * n;
    const start = new Int32Array(buf, off, n); off += 4 * n;
    const end = new Int32Array(buf, off, n); off += 4 * n;
    const part = new Uint16Array(buf, off, n); off += 2 * n;
    const type = new Uint8Array(buf, off, n);
    for (let i = 0; i < n; i++) if (type[i] > OTHER) return false;
    objects = null;
    rawParts = parts;
    count = n;
    px = x; py = y; pt = type;
    rawPart = part; rawStart = start; rawEnd = end;
    extent = Number.isNaN(ext[0]) ? null : [ext[0], ext[1], ext[2], ext[3]];
    return true;
  }

  // The point list in parts: consecutive slices of one JSON array, cut after the ", " between
  // elements, and the program's index of them. Everything is requested at once. The index alone
  // is enough to draw, fit and click, so the points take effect as soon as it is in; the records
  // (needed for hover data) keep arriving. Without a usable index the page waits for every part
  // and reads them itself.
  let loadGeneration = 0;
  let currentLoad = null;

  // The program has replaced the list on its way (and withdrawn its parts): whatever has not
  // arrived is no longer wanted, and later commands need not wait for it.
  function dropLoad() {
    if (currentLoad) currentLoad.drop();
    currentLoad = null;
  }

  function loadPoints(urls, indexUrl) {
    busy = true;
    pointsStale();
    const generation = ++loadGeneration;
    let dropped = false;
    const t0 = performance.now();
    if (!Array.isArray(urls)) urls = [];
    const parts = new Array(urls.length);
    let index = null;
    let indexPending = !!indexUrl;
    let partsPending = urls.length;
    let shown = false;     // the points are in force
    let failed = false;

    function done() {
      busy = false;
      drain();
    }

    function showFromIndex() {
      if (!useIndex(index, parts)) return false;
      shown = true;
      timing.source = 'index';
      timing.transfer = performance.now() - t0;
      timing.parse = 0;
      afterIndex(performance.now(), performance.now());
      done();
      return true;
    }

    function showFromParts() {
      const t1 = performance.now();
      timing.transfer = t1 - t0;
      timing.parse = 0;
      shown = true;
      let B = newBuild(0);
      try {
        for (let i = 0; i < parts.length; i++) scanPart(parts[i], i, B);
      } catch (scanError) {
        B = null;
      }
      if (B) {
        timing.source = 'scan';
        useBuild(B, parts);
        afterIndex(t1, performance.now());
      } else {
        // Not the program's layout after all: parse it as JSON.
        const p0 = performance.now();
        let list = [];
        try {
          list = [].concat.apply([], parts.map((b) => {
            let t = decoder.decode(b);
            if (t.endsWith(', ')) t = t.slice(0, -2) + ']';
            if (t.charCodeAt(0) !== 91) t = '[' + t;
            return JSON.parse(t);
          }));
        } catch (e2) {
          console.error('Point list unreadable:', String(e2));
        }
        timing.parse = performance.now() - p0;
        setPoints(list);
        timing.source = 'json';
      }
      done();
    }

    currentLoad = {
      drop: function () {
        dropped = true;
        if (!shown) {
          shown = true;   // the points on show stay until the next list
          done();
        }
      },
    };

    function fail(err) {
      failed = true;
      console.error('Point list not received:', String(err));
      if (!shown) {
        shown = true;
        setPoints([]);
        done();
      }
    }

    function step() {
      if (failed || shown) return;
      if (!indexPending && index && showFromIndex()) return;
      if (!indexPending && partsPending === 0) showFromParts();
    }

    function fetchParts() {
      urls.forEach(function (url, i) {
        fetchBytes(url, function (err, bytes) {
          if (dropped || (generation !== loadGeneration && shown)) return;   // superseded
          if (err) return fail(err);
          parts[i] = bytes;
          partsPending--;
          if (shown) {
            if (rawParts === parts) recordsArrived();
            return;
          }
          step();
        });
      });
    }

    if (urls.length === 0 && !indexUrl) {
      setPoints([]);
      return done();
    }
    if (!indexUrl) return fetchParts();
    // The index first, alone: the parts would share the transfer with it.
    fetchBytes(indexUrl, function (err, bytes) {
      if (dropped) return;
      index = err ? null : bytes.buffer;   // without it the parts are read here
      indexPending = false;
      step();
      fetchParts();
    });
  }

  function clearPoints() {
    setPoints([]);
  }

  function fitBounds() {
    if (!extent) return;
    const [s, w, n, e] = extent;
    map.fitBounds([[s, w], [n, e]], { padding: [24, 24], maxZoom: SINGLE_FROM_ZOOM, animate: false });
  }

  function zoomToPoint(lat, lon, zoom) {
    if (!Number.isFinite(lat) || !Number.isFinite(lon)) return;
    map.setView([lat, lon], Number.isFinite(zoom) ? zoom : map.getZoom(), { animate: false });
  }

  function setHighlightMarker(lat, lon) {
    if (!Number.isFinite(lat) || !Number.isFinite(lon)) return;
    if (highlight) {
      highlight.setLatLng([lat, lon]);
    } else {
      highlight = L.circleMarker([lat, lon], {
        pane: 'skevlinHighlight', interactive: false, radius: 13,
        color: '#ff3b6b', weight: 3, fill: false,
      }).addTo(map);
    }
  }

  function setViewMode(next) {
    mode = next === 'show_in_view' ? 'show_in_view' : 'cluster';
    redraw();
  }

  const TILE_PLACEHOLDERS = new Set(['s', 'x', 'y', 'z', 'r', '-y']);

  function initMap(config) {
    config = config || {};
    if (tileLayer) {
      map.removeLayer(tileLayer);
      tileLayer = null;
    }
    const url = typeof config.tileUrlTemplate === 'string' ? config.tileUrlTemplate : '';
    if (url) {
      const options = {
        attribution: typeof config.tileAttribution === 'string' ? config.tileAttribution : '',
        maxNativeZoom: 19,
        maxZoom: 20,
      };
      // A placeholder the page has no value for (such as a key never entered) stays in the
      // URL as written instead of making Leaflet throw on every tile.
      for (const m of url.matchAll(/\{ *([\w-]+) *\}/g)) {
        if (!TILE_PLACEHOLDERS.has(m[1]) && options[m[1]] === undefined) options[m[1]] = '{' + m[1] + '}';
      }
      tileLayer = L.tileLayer(url, options).addTo(map);
    }
    cap = Number.isFinite(config.inViewCap) && config.inViewCap >= 0 ? Math.floor(config.inViewCap) : 2000;
    theme = config.theme === 'light' ? 'light' : 'dark';
    document.body.className = 'theme-' + theme;
    redraw();
  }

  redraw();

  window.skevlin = {
    initMap: inOrder(initMap),
    setPoints: inOrder(setPoints),
    loadPoints: inOrder(loadPoints),
    dropLoad: dropLoad,   // at once, not behind the load it drops
    pointsStale: pointsStale,   // at once, too
    clearPoints: inOrder(clearPoints),
    fitBounds: inOrder(fitBounds),
    zoomToPoint: inOrder(zoomToPoint),
    setHighlightMarker: inOrder(setHighlightMarker),
    setViewMode: inOrder(setViewMode),
    reportMapBounds: inOrder(reportBounds),
    // Diagnostics for tests and benchmarks.
    map: map,
    timing: timing,
    redraw: redraw,
    pointCount: function () { return count; },
    pointType: function (k) { return pt[k]; },
    points: function () { return Array.from({ length: count }, (_, k) => pointAt(k)); },
    recordsReady: function () {
      if (objects) return true;
      for (let i = 0; i < rawParts.length; i++) if (!rawParts[i]) return false;
      return true;
    },
  };
})();
