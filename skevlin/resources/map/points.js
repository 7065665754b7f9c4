// The point list on show and its two readers: a list sent in a statement (setPoints) is read
// as the objects it is; a list fetched out of band (loadPoints) is drawn from the program's
// binary index of places and types, and a point's record is asked of the program when shown.
'use strict';

const MAX_LAT = 85.0511287798;   // Web Mercator's limit, as Leaflet clamps it

// Device types as the program names and colours them (initMap); the last entry stands for
// every type not listed. Until then every point has that one.
let typeNames = [];
let typeColors = ['gray'];

function otherType() {
  return typeColors.length - 1;
}

// Takes the program's list of types; false when it is not one.
function setTypes(types) {
  if (!Array.isArray(types) || types.length === 0) return false;
  const names = [], colors = [];
  for (const t of types) {
    if (!t || typeof t.name !== 'string' || typeof t.color !== 'string') return false;
    names.push(t.name);
    colors.push(t.color);
  }
  typeNames = names;
  typeColors = colors;
  return true;
}

// Points: typed arrays for drawing, and where each MapPoint record is: the parsed objects of a
// list sent in a statement, or with the program, which knows a list fetched out of band by the
// name of its index.
let objects = [];
let listName = '';
let count = 0;
// Web Mercator x and y in [0, 1] as fixed-point (times 2^32): a tenth of a pixel at zoom 20 in
// half the memory of doubles. NONE for a point without valid coordinates.
const NONE = 0xffffffff;
const FIXED_ONE = 4294967296;
let px = new Uint32Array(0);
let py = new Uint32Array(0);
let pt = new Uint8Array(0);     // type code, index into typeNames
let extent = null;              // [south, west, north, east] of the valid points
// A colouring other than by type: a class code per point and the colours they index. Null
// colours by type; a new point list drops it (the program sends the one for the new list).
let colourCodes = null;
let colourPalette = null;
let colourCounts = null;   // the pyramid's cells counted by colour class, when it has them
let waitingCounts = null;  // such counts come before the pyramid they count

// Hands `done` the record of point k: at once from a list in a statement, else when the program
// answers; null when there is none (the program's list has changed since).
function recordOf(k, done) {
  if (!(k >= 0 && k < count)) return done(null);
  if (objects) return done(objects[k] || null);
  const near = nearby.get(k);
  if (near) return done(near);
  // Asked for already with the records near it: a request of its own would only queue behind.
  const waiting = nearbyWaiting.get(k);
  if (waiting) return waiting.push(done);
  askRecord(k, done);
}

function askRecord(k, done) {
  ask('point_record', [listName, k], function (text) {
    done(typeof text === 'string' && text !== '' ? JSON.parse(text) : null);
  });
}

// `hover`: from the request for a hovered point's record to its card on show.
const timing = { transfer: 0, parse: 0, index: 0, draw: 0, redraw: 0, hover: 0, source: '', preview: 0 };

// ---- A list in a statement ------------------------------------------------------------------
function typeCode(value, cache) {
  if (typeof value !== 'string') return otherType();
  let code = cache.get(value);
  if (code === undefined) {
    const i = typeNames.indexOf(value.trim().toUpperCase());
    code = i < 0 ? otherType() : i;
    cache.set(value, code);
  }
  return code;
}

function fixed(v) {
  const f = Math.round(v * FIXED_ONE);
  return f < 0 ? 0 : f > NONE - 1 ? NONE - 1 : f;
}

function index(list) {
  objects = Array.isArray(list) ? list : [];
  listName = '';
  pyramid = null;
  preview = null;
  const records = objects, n = records.length;
  const xs = new Uint32Array(n), ys = new Uint32Array(n), types = new Uint8Array(n);
  let south = Infinity, north = -Infinity, west = Infinity, east = -Infinity;
  const cache = new Map();
  for (let i = 0; i < n; i++) {
    const p = records[i];
    const lat = p && typeof p.lat === 'number' ? p.lat : NaN;
    const lon = p && typeof p.lon === 'number' ? p.lon : NaN;
    if (Number.isFinite(lat) && Number.isFinite(lon)) {
      if (lat < south) south = lat;
      if (lat > north) north = lat;
      if (lon < west) west = lon;
      if (lon > east) east = lon;
      const c = lat > MAX_LAT ? MAX_LAT : lat < -MAX_LAT ? -MAX_LAT : lat;
      const sin = Math.sin(c * (Math.PI / 180));
      xs[i] = fixed(0.5 + lon / 360);
      ys[i] = fixed(0.5 - Math.log((1 + sin) / (1 - sin)) / (4 * Math.PI));
    } else {
      xs[i] = NONE;
      ys[i] = NONE;
    }
    types[i] = p ? typeCode(p.type, cache) : otherType();
  }
  count = n;
  px = xs;
  py = ys;
  pt = types;
  colourCodes = colourPalette = colourCounts = waitingCounts = null;
  pointsGeneration++;
  extent = south <= north ? [south, west, north, east] : null;
}

// Point numbers the program no longer means: its list has changed and the new one is not
// in force yet. Nothing is hovered or clicked meanwhile.
let stale = false;

function pointsStale() {
  stale = true;
  dropHover();
  forgetNearby();
}

function afterIndex(t0, t1) {
  stale = false;
  dropHover();
  redraw();
  // A large list without its pyramid is drawn in slices: the records of its single points are
  // asked for once they are drawn.
  whenDrawn(askNearby);
  timing.index = t1 - t0;
  whenDrawn(function () { timing.draw = performance.now() - t1; });
  reportBounds();
}

function setPoints(list) {
  timing.source = 'statement';
  const t0 = performance.now();
  index(list);
  afterIndex(t0, performance.now());
}

function clearPoints() {
  setPoints([]);
}

// ---- Colouring ------------------------------------------------------------------------------
// One byte per point of the list on show; anything that does not fit it (another list's codes,
// a code beyond the palette) leaves the points coloured by type.
let pointsGeneration = 0;    // a new list on show
let colourGeneration = 0;    // a new colouring asked for

function applyColours(palette, a, counts) {
  const had = colourCodes !== null;
  colourCodes = colourPalette = colourCounts = waitingCounts = null;
  if (Array.isArray(palette) && palette.length > 0 && palette.length <= 256 && a && a.length === count) {
    let fits = true;
    for (let i = 0; i < count; i++) {
      if (a[i] >= palette.length) { fits = false; break; }
    }
    if (fits) {
      colourCodes = a;
      colourPalette = palette.map(String);
      if (pyramid && counts && counts.length === pyramid.cells * palette.length) colourCounts = counts;
      else if (!pyramid) waitingCounts = counts;
    }
  }
  if (had || colourCodes) redraw();   // colouring by type again costs no redraw when it never stopped
}

// The pyramid's counts by colour class come out of band when the points have a pyramid; the
// colouring waits for them. `done(counts)` gets null without them.
function withColourCounts(countsUrl, generation, points, done) {
  if (typeof countsUrl !== 'string') return done(null);
  fetchBytes(countsUrl, function (err, bytes) {
    if (generation !== colourGeneration || points !== pointsGeneration) return;
    if (err) console.error('Colour counts not received:', String(err));
    done(err || bytes.byteLength % 4 ? null : new Uint32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4));
  });
}

// `codes` in base64.
function setColours(palette, codes, countsUrl) {
  const generation = ++colourGeneration, points = pointsGeneration;
  let a = null;
  if (typeof codes === 'string') {
    const bin = atob(codes);
    a = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) a[i] = bin.charCodeAt(i);
  }
  withColourCounts(countsUrl, generation, points, function (counts) { applyColours(palette, a, counts); });
}

// Large lists' codes come out of band; they count only if neither the list nor the colouring
// has changed meanwhile.
function loadColours(palette, url, countsUrl) {
  const generation = ++colourGeneration, points = pointsGeneration;
  fetchBytes(url, function (err, bytes) {
    if (generation !== colourGeneration || points !== pointsGeneration) return;
    if (err) console.error('Colours not received:', String(err));
    if (err) return applyColours(palette, null, null);
    withColourCounts(countsUrl, generation, points, function (counts) { applyColours(palette, bytes, counts); });
  });
}

// ---- A list in parts ------------------------------------------------------------------------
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

// The program's index (layout in map_layout.h) read in place, or null when it is not one. Its
// types are checked apart (typesFit), in slices.
function readIndex(buf) {
  if (!buf || buf.byteLength < 40) return null;
  const n = new Uint32Array(buf, 0, 2)[0];
  if (buf.byteLength !== 40 + 9 * n) return null;
  const ext = new Float64Array(buf, 8, 4);
  return {
    n: n,
    x: new Uint32Array(buf, 40, n),
    y: new Uint32Array(buf, 40 + 4 * n, n),
    type: new Uint8Array(buf, 40 + 8 * n, n),
    extent: Number.isNaN(ext[0]) ? null : [ext[0], ext[1], ext[2], ext[3]],
  };
}

// Whether every type code of points from..to-1 names one of the types.
function typesFit(index, from, to) {
  const type = index.type, other = otherType();
  for (let i = from; i < to; i++) if (type[i] > other) return false;
  return true;
}

// Puts a read index on show under the list's `name`.
function useIndex(index, name) {
  objects = null;
  listName = name;
  pyramid = null;
  preview = null;
  count = index.n;
  px = index.x; py = index.y; pt = index.type;
  colourCodes = colourPalette = colourCounts = waitingCounts = null;
  pointsGeneration++;
  extent = index.extent;
}

// A list fetched out of band: the program's index of it is enough to draw, fit and click;
// records are asked for one at a time. Its zoom pyramid is fetched as soon as the program
// offers it, alongside the index if that is still on its way. A pyramid on its way when the
// index is in is waited for, so that the first frame is drawn from its cells; one not offered
// yet (a large list's is still being built) is taken once it comes, the list drawn from every
// point meanwhile: at 10M points that draw ends before the pyramid's build does.
let currentLoad = null;
// A pyramid that came for a list whose load has not started yet (it waits behind other commands).
let announced = null;

// The program has replaced the list on its way (and withdrawn its parts): whatever has not
// arrived is no longer wanted, and later commands need not wait for it.
function dropLoad() {
  if (currentLoad) currentLoad.drop();
  currentLoad = null;
  announced = null;
}

// The program's list has changed: a list still being taken in is no longer wanted either.
function listReplaced() {
  dropLoad();
  pointsStale();
}

function listNameOf(url) {
  return url.slice(url.indexOf(':') + 1);
}

function loadPoints(indexUrl, coarseUrl) {
  busy = true;
  pointsStale();
  let dropped = false;
  const t0 = performance.now();
  let shown = false;     // the points (or the empty list that stands for a failed load) are in force
  let read = null;       // the index, read and checked
  let tIndex = 0;
  // The pyramid's bytes: undefined while they are on their way, null when none are.
  let pyramidBytes = null;
  const name = typeof indexUrl === 'string' ? listNameOf(indexUrl) : '';

  function done() {
    busy = false;
    drain();
  }

  const load = currentLoad = {
    name: name,
    waiting: function () { return !shown; },
    drop: function () {
      dropped = true;
      if (preview && preview.load === load) preview = null;   // never drawn for another list
      if (!shown) {
        shown = true;   // the points on show stay until the next list
        done();
      }
    },
    // Fetched alongside the index; once the points are in force it is taken as it comes.
    pyramid: function (url) {
      if (shown) {
        if (listName === name) loadPyramidNow(url);
        return;
      }
      pyramidBytes = undefined;
      fetchBytes(url, function (err, bytes) {
        if (dropped) return;
        if (err) console.error('Point pyramid not received:', String(err));
        if (shown) {
          if (!err && listName === name) takePyramidBytes(bytes);
          return;
        }
        pyramidBytes = err ? null : bytes;
        showWhenReady();
      });
    },
  };

  function fail(message, err) {
    console.error(message, String(err));
    if (!shown) {
      shown = true;
      setPoints([]);
      done();
    }
  }

  function show(p) {
    useIndex(read, name);
    if (p) pyramid = p;
    shown = true;
    timing.source = 'index';
    timing.transfer = tIndex - t0;
    timing.parse = performance.now() - tIndex;
    afterIndex(performance.now(), performance.now());
    done();
  }

  // The points go on show once the index is in and the pyramid on its way, if any, too.
  function showWhenReady() {
    if (dropped || shown || !read || pyramidBytes === undefined) return;
    if (!pyramidBytes) return show(null);
    const wanted = function () { return !dropped; };
    readPyramid(pyramidBytes.buffer, read.n, typeColors.length, wanted, function (p) {
      if (!p) console.error('Point pyramid unreadable: drawing from every point');
      show(p);
    });
  }

  if (typeof indexUrl !== 'string' || !indexUrl) return fail('Point list not received:', 'no index');
  if (announced && announced.name === name) load.pyramid(announced.url);
  announced = null;
  // The top first and alone: the index's bytes arriving meanwhile would hold up its draw.
  if (typeof coarseUrl === 'string' && coarseUrl) {
    fetchBytes(coarseUrl, function (err, bytes) {
      if (dropped) return;
      const c = err ? null : readCoarse(bytes.buffer, typeColors.length);
      if (c) {
        c.load = load;
        showPreview(c);
      } else {
        console.error('Point pyramid top not taken:', err ? String(err) : 'unreadable');
      }
      fetchIndex();
    });
  } else {
    fetchIndex();
  }

  function fetchIndex() {
    fetchBytes(indexUrl, function (err, bytes) {
      if (dropped) return;
      if (err) return fail('Point list not received:', err);
      const index = readIndex(bytes.buffer);
      if (!index) return fail('Point list unreadable:', 'not an index');
      tIndex = performance.now();
      // Commands wait meanwhile; a newer list drops this one (dropLoad) and the check stops.
      const wanted = function () { return !dropped; };
      allInSlices(index.n, function (from, to) { return typesFit(index, from, to); }, wanted, function (fits) {
        if (!fits) return fail('Point list unreadable:', 'not an index');
        read = index;
        showWhenReady();
      });
    });
  }
}

// The list on its way drawn from its pyramid's top, and the view commands waiting for it done.
function showPreview(c) {
  preview = c;
  timing.preview = performance.now();
  redraw();
  runViewCommands();
}

// The zoom pyramid of the list named `list` (its index's name). It is taken at once, not behind
// other commands: a list waiting for it holds them.
function loadPyramid(url, list) {
  if (typeof url !== 'string') return;
  if (currentLoad && currentLoad.waiting() && currentLoad.name === list) currentLoad.pyramid(url);
  else if (list === undefined || list === listName) loadPyramidNow(url);
  else announced = { name: list, url: url };
}

// The pyramid of the points on show; until it is in, and if it does not fit, the page draws
// from every point.
function loadPyramidNow(url) {
  const points = pointsGeneration;
  fetchBytes(url, function (err, bytes) {
    if (points !== pointsGeneration) return;
    if (err) return console.error('Point pyramid not received:', String(err));
    takePyramidBytes(bytes);
  });
}

function takePyramidBytes(bytes) {
  const points = pointsGeneration;
  const current = function () { return points === pointsGeneration; };
  readPyramid(bytes.buffer, count, typeColors.length, current, function (p) {
    if (p) takePyramid(p);
    else console.error('Point pyramid unreadable: drawing from every point');
  });
}

function takePyramid(p) {
  pyramid = p;
  // Counts by colour that came first wait for it.
  if (colourCodes && waitingCounts && waitingCounts.length === pyramid.cells * colourPalette.length) {
    colourCounts = waitingCounts;
  }
  waitingCounts = null;
  redraw();
}
