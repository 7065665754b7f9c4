// Start-up: the map, its panes and the points' canvas, the commands that move the map or change
// its tiles, and window.skevlin, through which the program drives the page.
'use strict';

const map = L.map('map', {
  doubleClickZoom: false,   // handled by the pointer: a double-click on a cluster fits its points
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

let tileLayer = null;
let highlight = null;

function fitBounds() {
  const shown = preview ? preview.extent : extent;
  if (!shown) return;
  const [s, w, n, e] = shown;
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
  // An offline map file in use replaces the online tiles.
  tileLayer = offlineTileLayer(map, config.offlineTiles, config.theme);
  if (tileLayer) {
    tileLayer.addTo(map);
  } else if (url) {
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
  setTypes(config.types);
  cap = Number.isFinite(config.inViewCap) && config.inViewCap >= 0 ? Math.floor(config.inViewCap) : 2000;
  theme = config.theme === 'light' ? 'light' : 'dark';
  document.body.className = 'theme-' + theme;
  drawWorld(map);
  redraw();
}

followMap();
followPointer();
redraw();

window.skevlin = {
  initMap: inOrder(initMap),
  setPoints: inOrder(setPoints),
  loadPoints: inOrder(loadPoints),
  loadPyramid: loadPyramid,   // at once: a list on its way may be waiting for it
  dropLoad: dropLoad,   // at once, not behind the load it drops
  pointsStale: listReplaced,   // at once, too
  clearPoints: inOrder(clearPoints),
  fitBounds: aheadOfList(fitBounds),
  zoomToPoint: aheadOfList(zoomToPoint),
  setHighlightMarker: inOrder(setHighlightMarker),
  setViewMode: inOrder(setViewMode),
  setColours: inOrder(setColours),
  loadColours: inOrder(loadColours),
  setCoverage: inOrder(setCoverage),
  reportMapBounds: aheadOfList(reportBounds),
  setTrail: inOrder(setTrail),
  clearTrail: inOrder(clearTrail),
  trailDotCount: trailDotCount,
  // Diagnostics for tests and benchmarks.
  map: map,
  timing: timing,
  redraw: redraw,
  worldShown: function () { return worldShown(map); },
  showWorld: function (on) { showWorld(map, on); },
  pointCount: function () { return count; },
  pointType: function (k) { return pt[k]; },
  coverageCells: function () { return coverage ? coverage.count : 0; },
  pointColour: function (k) { return colourCodes ? colourPalette[colourCodes[k]] : typeColors[pt[k]]; },
  // The drawn clusters' counts per class (type, or the colouring's), in drawing order.
  clusterClasses: function () {
    const out = [];
    for (let slot = 0; slot < clusterCount; slot++) {
      const src = clusterSource[slot], kinds = drawColors.length;
      const counts = src >= 0 ? keptCounts : cellTypes, at = (src >= 0 ? src : -src - 1) * kinds;
      out.push(Array.from(counts.subarray(at, at + kinds)));
    }
    return out;
  },
  hasPyramid: function () { return pyramid !== null; },
  // Whether a list on its way is drawn from its pyramid's top, and whether the last draw was.
  hasPreview: function () { return preview !== null; },
  drawnFromPreview: function () { return drawnCoarse; },
  hits: function () { return Array.from(hitId.subarray(0, hitCount)); },
  hasColourCounts: function () { return colourCounts !== null; },
  // Off, draws read every point in one task, so that their time can be measured.
  usePyramid: function (on) { usePyramid = slicing = !!on; redraw(); },
  setSinglesMax: function (n) { singlesMax = n; },
  // Tests draw a small list in many slices: `points` at a time, one step each at `ms` 0; no
  // arguments, the usual slices.
  setSlicing: function (points, ms) {
    slicePoints = points > 0 ? points : SLICE_POINTS;
    sliceMs = ms >= 0 ? ms : SLICE_MS;
  },
  drawing: function () { return drawPending; },
  // The point list of each of the last draws finished, oldest first, and of the list on show.
  drawnLists: function () { return drawnLists.slice(); },
  listShown: function () { return pointsGeneration; },
  points: function () { return objects ? objects.slice() : null; },   // a list sent in a statement
  // Asks for the records of points `ks` as a hover does; `done` turns true once all have come.
  askRecords: function (ks) {
    const asked = { records: ks.map(() => null), done: ks.length === 0 };
    let left = ks.length;
    ks.forEach(function (k, i) {
      recordOf(k, function (p) {
        asked.records[i] = p;
        if (--left === 0) asked.done = true;
      });
    });
    return asked;
  },
};
