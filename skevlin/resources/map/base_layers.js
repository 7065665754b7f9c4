// What lies under the points: the built-in world map, drawn below the tiles so that land and
// borders show wherever no tile does, and the tile layer of an offline map file.
'use strict';

const WORLD_PANE = 'skevlinWorld';
const VECTOR_PANE = 'skevlinVectorTiles';
const FINE_FROM_ZOOM = 4;   // the coarse borders below, the detailed ones from here on
const CHUNK = 64;           // points of a stroked line piece
let worldLayer = null;
let worldColours = null;
const worldTiming = { tiles: 0, ms: 0, pending: 0 };   // for the benchmark
const worldShapes = {};     // per detail, made when first needed

// A point in Web Mercator's unit square, as the tiles divide it (x east, y south).
function unitSquare(lon, lat) {
  const s = Math.sin(Math.max(-85.0511, Math.min(85.0511, lat)) * Math.PI / 180);
  return [(lon + 180) / 360, 0.5 - Math.log((1 + s) / (1 - s)) / (4 * Math.PI)];
}

function flatRing(ring) {
  const out = new Float64Array(ring.length * 2);
  ring.forEach(([lon, lat], i) => {
    const [x, y] = unitSquare(lon, lat);
    out[2 * i] = x;
    out[2 * i + 1] = y;
  });
  return out;
}

function boxOf(rings) {
  const box = [Infinity, Infinity, -Infinity, -Infinity];
  for (const r of rings) {
    for (let i = 0; i < r.length; i += 2) {
      if (r[i] < box[0]) box[0] = r[i];
      if (r[i + 1] < box[1]) box[1] = r[i + 1];
      if (r[i] > box[2]) box[2] = r[i];
      if (r[i + 1] > box[3]) box[3] = r[i + 1];
    }
  }
  return box;
}

// One edge of Sutherland-Hodgman: keeps what lies on the inner side of the line c = v
// (coordinate c of each point: 0 for x, 1 for y; `keepBelow` for the side).
function clipEdge(pts, c, v, keepBelow) {
  const out = [];
  const n = pts.length / 2;
  const inside = (k) => (keepBelow ? pts[2 * k + c] <= v : pts[2 * k + c] >= v);
  let prev = n - 1;
  for (let k = 0; k < n; k++) {
    const kin = inside(k);
    if (kin !== inside(prev)) {
      const a = pts[2 * prev + c], b = pts[2 * k + c], t = (v - a) / (b - a);
      const o = 1 - c;
      const other = pts[2 * prev + o] + (pts[2 * k + o] - pts[2 * prev + o]) * t;
      if (c === 0) out.push(v, other); else out.push(other, v);
    }
    if (kin) out.push(pts[2 * k], pts[2 * k + 1]);
    prev = k;
  }
  return out;
}

// The rings cut to the band lo <= coordinate c <= hi; those left with no area dropped.
function clipRings(rings, c, lo, hi) {
  const out = [];
  for (const r of rings) {
    const p = clipEdge(clipEdge(r, c, lo, false), c, hi, true);
    if (p.length >= 6) out.push(Float64Array.from(p));
  }
  return out;
}

// A line cut in short pieces, each with its box, so that a tile strokes only what crosses it.
function chunks(line, out) {
  for (let i = 0; i + 2 < line.length; i += (CHUNK - 1) * 2) {
    const piece = line.subarray(i, Math.min(line.length, i + CHUNK * 2));
    out.push({ rings: [piece], box: boxOf([piece]) });
  }
}

// Land cut along the tiles of zoom `level` (filled there, never stroked: the cuts are no coast),
// coastlines and borders in pieces. Null without the data: the theme's background alone shows.
// It pauses (yield) between pieces of work, to be made in slices.
function* shapesOf(topo, level) {
  if (!topo || !topo.objects || !window.topojson) return null;
  const side = 1 << level;
  const cells = Array.from({ length: side * side }, () => []);
  const coast = [], borders = [];
  const land = topojson.feature(topo, topo.objects.land);
  yield;
  for (const f of land.type === 'FeatureCollection' ? land.features : [land]) {
    const g = f.geometry;
    for (const polygon of g.type === 'Polygon' ? [g.coordinates] : g.type === 'MultiPolygon' ? g.coordinates : []) {
      yield;
      const rings = polygon.map(flatRing);
      rings.forEach(r => chunks(r, coast));
      const b = boxOf(rings);
      const cx0 = Math.floor(b[0] * side), cx1 = Math.min(side - 1, Math.floor(b[2] * side));
      const cy0 = Math.floor(b[1] * side), cy1 = Math.min(side - 1, Math.floor(b[3] * side));
      if (cx0 === cx1 && cy0 === cy1) {
        cells[cy0 * side + cx0].push({ rings: rings, box: b });
        continue;
      }
      for (let cx = cx0; cx <= cx1; cx++) {
        yield;
        const column = clipRings(rings, 0, cx / side, (cx + 1) / side);
        for (let cy = cy0; column.length && cy <= cy1; cy++) {
          const pieces = clipRings(column, 1, cy / side, (cy + 1) / side);
          if (pieces.length) cells[cy * side + cx].push({ rings: pieces, box: boxOf(pieces) });
        }
      }
    }
  }
  yield;
  const mesh = topojson.mesh(topo, topo.objects.countries, (a, b) => a !== b);
  for (const line of mesh.type === 'MultiLineString' ? mesh.coordinates : []) {
    yield;
    chunks(flatRing(line), borders);
  }
  return { level: level, cells: cells, coast: coast, borders: borders };
}

// Runs generator `work` a slice at a time (slices.js), then done(its value).
function stepInSlices(work, done) {
  (function slice() {
    const t0 = performance.now();
    for (;;) {
      const step = work.next();
      if (step.done) return done(step.value);
      if (performance.now() - t0 >= sliceMs) return later(slice);
    }
  })();
}

// Hands fn the shapes for `zoom`, made in slices the first time: the detailed ones take seconds
// of the page's thread on a busy machine, and the window waits on the page's frames meanwhile.
const shapesWaiting = {};

function withShapes(zoom, fn) {
  const detail = zoom >= FINE_FROM_ZOOM && window.skevlinWorldAtlasFine ? 'fine' : 'coarse';
  if (detail in worldShapes) return fn(worldShapes[detail]);
  if (shapesWaiting[detail]) return shapesWaiting[detail].push(fn);
  shapesWaiting[detail] = [fn];
  const work = detail === 'fine' ? shapesOf(window.skevlinWorldAtlasFine, FINE_FROM_ZOOM - 1)
                                 : shapesOf(window.skevlinWorldAtlas, 0);
  stepInSlices(work, function (shapes) {
    worldShapes[detail] = shapes;
    const waiting = shapesWaiting[detail];
    delete shapesWaiting[detail];
    for (const f of waiting) f(shapes);
  });
}

function tracePaths(ctx, shapes, scale, ox, oy, margin, close) {
  const x0 = (ox - margin) / scale, y0 = (oy - margin) / scale;
  const x1 = (ox + 256 + margin) / scale, y1 = (oy + 256 + margin) / scale;
  ctx.beginPath();
  for (const shape of shapes) {
    const b = shape.box;
    if (b[2] < x0 || b[0] > x1 || b[3] < y0 || b[1] > y1) continue;
    for (const ring of shape.rings) {
      let lx = ring[0] * scale - ox, ly = ring[1] * scale - oy;
      ctx.moveTo(lx, ly);
      // Points closer than a pixel to the last one drawn change nothing that shows.
      const last = ring.length - 2;
      for (let i = 2; i < ring.length; i += 2) {
        const x = ring[i] * scale - ox, y = ring[i + 1] * scale - oy;
        if (i < last && Math.abs(x - lx) + Math.abs(y - ly) < 1) continue;
        ctx.lineTo(x, y);
        lx = x;
        ly = y;
      }
      if (close) ctx.closePath();
    }
  }
}

function drawWorldTile(tile, coords, shapes) {
  const ratio = window.devicePixelRatio || 1;
  tile.width = tile.height = 256 * ratio;
  if (!shapes) return;
  const ctx = tile.getContext('2d');
  ctx.scale(ratio, ratio);
  const scale = 256 * Math.pow(2, coords.z);
  const ox = coords.x * 256, oy = coords.y * 256;
  const shift = Math.max(0, coords.z - shapes.level);
  const cell = shapes.cells[(coords.y >> shift) * (1 << shapes.level) + (coords.x >> shift)] || [];
  tracePaths(ctx, cell, scale, ox, oy, 2, true);
  ctx.fillStyle = worldColours.land;
  ctx.fill('evenodd');
  tracePaths(ctx, shapes.coast, scale, ox, oy, 2, false);
  ctx.lineWidth = 1;
  ctx.strokeStyle = worldColours.coast;
  ctx.stroke();
  tracePaths(ctx, shapes.borders, scale, ox, oy, 2, false);
  ctx.lineWidth = 0.8;
  ctx.strokeStyle = worldColours.border;
  ctx.stroke();
}

// Runs `f` once the page is idle and no point list is on its way (`busy`, bridge.js): the points
// and their data come first.
function whenIdle(f) {
  const run = () => (busy ? setTimeout(() => whenIdle(f), 50) : f());
  if (window.requestIdleCallback) requestIdleCallback(run, { timeout: 1000 });
  else setTimeout(run, 0);
}

// Land, coastlines and borders as tiles of their own, drawn once per tile instead of on every
// move.

const WorldLayer = L.GridLayer.extend({
  createTile: function (coords, done) {
    const tile = document.createElement('canvas');
    worldTiming.pending++;
    whenIdle(() => withShapes(coords.z, (shapes) => {
      worldTiming.pending--;
      if (!tile.isConnected) return;   // the view has moved on
      const t0 = performance.now();
      drawWorldTile(tile, coords, shapes);
      worldTiming.tiles++;
      worldTiming.ms += performance.now() - t0;
      done(null, tile);
    }));
    return tile;
  },
});

function themeColour(name) {
  return getComputedStyle(document.body).getPropertyValue(name).trim();
}

// Draws the world map in the colours of the theme now on the page's body.
function drawWorld(map) {
  if (!window.skevlinWorldAtlas || !window.topojson) return;
  worldColours = {
    land: themeColour('--world-land'), coast: themeColour('--world-coast'), border: themeColour('--world-border'),
  };
  if (!worldLayer) {
    const pane = map.createPane(WORLD_PANE);
    pane.style.zIndex = 150;   // below the tiles (200)
    pane.style.pointerEvents = 'none';
    worldLayer = new WorldLayer({ pane: WORLD_PANE, maxZoom: 20, keepBuffer: 1, updateWhenZooming: false });
    worldLayer.addTo(map);
    // The detailed shapes take a moment to make: while the page is idle, not on the first zoom.
    whenIdle(() => withShapes(FINE_FROM_ZOOM, () => {}));
  } else {
    worldLayer.redraw();
  }
}

function worldShown(map) {
  return !!worldLayer && map.hasLayer(worldLayer);
}

// For the benchmark, which measures the map with and without it.
function showWorld(map, on) {
  if (!worldLayer) return;
  if (on) worldLayer.addTo(map);
  else map.removeLayer(worldLayer);
}

function zoomOf(value, fallback) {
  return Number.isInteger(value) && value >= 0 && value <= 30 ? value : fallback;
}

// The byte ranges of an archive as the archive reader asks for them, from the program's scheme
// (range in the path: the scheme cannot answer HTTP range requests).
function archiveSource(url) {
  return {
    getKey: () => url,
    getBytes: (offset, length, signal) => new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open('GET', url + '/' + offset + '/' + length, true);
      xhr.responseType = 'arraybuffer';
      xhr.onload = () => {
        if ((xhr.status === 0 || xhr.status === 200) && xhr.response) resolve({ data: xhr.response });
        else reject(new Error('status ' + xhr.status));
      };
      xhr.onerror = () => reject(new Error('bytes ' + offset + '+' + length + ' not received'));
      // The layer drops the tiles of a zoom left behind and ignores the errors that say so.
      xhr.onabort = () => reject(new DOMException('tile no longer needed', 'AbortError'));
      if (signal) signal.addEventListener('abort', () => xhr.abort());
      xhr.send();
    }),
  };
}

// Raster tiles of an archive, read by the archive reader and drawn on canvases: no blob: image
// URLs, which the page's policy does not allow.
const ArchiveImageLayer = L.GridLayer.extend({
  createTile: function (coords, done) {
    const tile = document.createElement('canvas');
    const ratio = window.devicePixelRatio || 1;
    tile.width = tile.height = 256 * ratio;
    this.options.archive.getZxy(coords.z, coords.x, coords.y)
      .then((found) => (found ? createImageBitmap(new Blob([found.data])) : null))
      .then((image) => {
        if (image) tile.getContext('2d').drawImage(image, 0, 0, tile.width, tile.height);
        done(null, tile);
      }, (err) => done(err, tile));
    return tile;
  },
});

// An archive's layer: vector tiles drawn in the theme's light or dark style, or its images.
// Vector tiles are drawn one zoom finer than their own (they are made for 512-pixel tiles), so
// the layer starts a zoom later.
function archiveLayer(map, offline, options, theme) {
  if (!window.pmtiles || !window.protomapsL) return null;
  const archive = new pmtiles.PMTiles(archiveSource(offline.archive.url));
  if (offline.archive.tiles !== 'vector') {
    options.archive = archive;
    return new ArchiveImageLayer(options);
  }
  if (!map.getPane(VECTOR_PANE)) {
    const pane = map.createPane(VECTOR_PANE);
    pane.style.zIndex = 200;   // where the tiles are
    pane.style.pointerEvents = 'none';
  }
  if (options.minZoom > 0) options.minZoom += 1;
  options.url = archive;
  options.maxDataZoom = options.maxNativeZoom;   // the layer reads 0 as its default (15)
  delete options.maxNativeZoom;
  options.flavor = theme === 'light' ? 'light' : 'dark';
  options.lang = 'en';
  // A pane of its own: the dark theme's filter on the tile pane is for light raster tiles; the
  // vector style has a dark flavour of its own.
  options.pane = VECTOR_PANE;
  return protomapsL.leafletLayer(options);
}

// The tiles of an offline map file, which the program serves by z/x/y or as an archive's byte
// ranges; null when none is in use. Below the file's lowest zoom the world map shows; above its
// highest its tiles are enlarged.
function offlineTileLayer(map, offline, theme) {
  if (!offline) return null;
  const archive = offline.archive && typeof offline.archive.url === 'string';
  if (!archive && typeof offline.urlTemplate !== 'string') return null;
  const options = {
    attribution: typeof offline.attribution === 'string' ? offline.attribution : '',
    minZoom: zoomOf(offline.minZoom, 0),
    maxNativeZoom: zoomOf(offline.maxZoom, 19),
    maxZoom: 20,
  };
  const b = offline.bounds;   // [south, west, north, east]
  if (Array.isArray(b) && b.length === 4 && b.every(Number.isFinite) && b[0] < b[2] && b[1] < b[3])
    options.bounds = L.latLngBounds([b[0], b[1]], [b[2], b[3]]);
  return archive ? archiveLayer(map, offline, options, theme) : L.tileLayer(offline.urlTemplate, options);
}
