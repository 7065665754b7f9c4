// What lies under the points: the built-in world map, drawn below the tiles so that land and
// borders show wherever no tile does, and the tile layer of an offline map file.
'use strict';

const WORLD_PANE = 'skevlinWorld';
const FINE_FROM_ZOOM = 4;   // the coarse borders below, the detailed ones from here on
let worldLayer = null;
let worldColours = null;
const worldShapes = {};     // per detail: land polygons and border lines, made when first needed

// A point in Web Mercator's unit square, as the tiles divide it (x east, y south).
function unitSquare(lon, lat) {
  const s = Math.sin(Math.max(-85.0511, Math.min(85.0511, lat)) * Math.PI / 180);
  return [(lon + 180) / 360, 0.5 - Math.log((1 + s) / (1 - s)) / (4 * Math.PI)];
}

// Each ring as a flat array of unit-square coordinates, with the box around the shape, so that a
// tile draws only what crosses it and projects nothing.
function shapeOf(rings) {
  const box = [Infinity, Infinity, -Infinity, -Infinity];
  const flat = rings.map(ring => {
    const out = new Float64Array(ring.length * 2);
    ring.forEach(([lon, lat], i) => {
      const [x, y] = unitSquare(lon, lat);
      out[2 * i] = x;
      out[2 * i + 1] = y;
      if (x < box[0]) box[0] = x;
      if (y < box[1]) box[1] = y;
      if (x > box[2]) box[2] = x;
      if (y > box[3]) box[3] = y;
    });
    return out;
  });
  return { rings: flat, box: box };
}

// Null when the program was set up without the data: the theme's background alone shows.
function shapesOf(topo) {
  if (!topo || !topo.objects || !window.topojson) return null;
  const land = topojson.feature(topo, topo.objects.land);
  const borders = topojson.mesh(topo, topo.objects.countries, (a, b) => a !== b);
  const polygons = [];
  for (const f of land.type === 'FeatureCollection' ? land.features : [land]) {
    const g = f.geometry;
    if (g.type === 'Polygon') polygons.push(shapeOf(g.coordinates));
    else if (g.type === 'MultiPolygon') for (const p of g.coordinates) polygons.push(shapeOf(p));
  }
  const lines = borders.type === 'MultiLineString' ? borders.coordinates.map(l => shapeOf([l])) : [];
  return { land: polygons, borders: lines };
}

function shapesFor(zoom) {
  const detail = zoom >= FINE_FROM_ZOOM && window.skevlinWorldAtlasFine ? 'fine' : 'coarse';
  if (!(detail in worldShapes))
    worldShapes[detail] = shapesOf(detail === 'fine' ? window.skevlinWorldAtlasFine : window.skevlinWorldAtlas);
  return worldShapes[detail];
}

function tracePaths(ctx, shapes, scale, ox, oy, margin, close) {
  const x0 = (ox - margin) / scale, y0 = (oy - margin) / scale;
  const x1 = (ox + 256 + margin) / scale, y1 = (oy + 256 + margin) / scale;
  ctx.beginPath();
  for (const shape of shapes) {
    const b = shape.box;
    if (b[2] < x0 || b[0] > x1 || b[3] < y0 || b[1] > y1) continue;
    for (const ring of shape.rings) {
      ctx.moveTo(ring[0] * scale - ox, ring[1] * scale - oy);
      for (let i = 2; i < ring.length; i += 2) ctx.lineTo(ring[i] * scale - ox, ring[i + 1] * scale - oy);
      if (close) ctx.closePath();
    }
  }
}

// Land, coastlines and borders as tiles of their own, drawn once per tile instead of on every move.
const WorldLayer = L.GridLayer.extend({
  createTile: function (coords) {
    const tile = document.createElement('canvas');
    const ratio = window.devicePixelRatio || 1;
    tile.width = tile.height = 256 * ratio;
    const shapes = shapesFor(coords.z);
    if (!shapes) return tile;
    const ctx = tile.getContext('2d');
    ctx.scale(ratio, ratio);
    const scale = 256 * Math.pow(2, coords.z);
    const ox = coords.x * 256, oy = coords.y * 256;
    tracePaths(ctx, shapes.land, scale, ox, oy, 2, true);
    ctx.fillStyle = worldColours.land;
    ctx.fill('evenodd');
    ctx.lineWidth = 1;
    ctx.strokeStyle = worldColours.coast;
    ctx.stroke();
    tracePaths(ctx, shapes.borders, scale, ox, oy, 2, false);
    ctx.lineWidth = 0.8;
    ctx.strokeStyle = worldColours.border;
    ctx.stroke();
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
    if (window.requestIdleCallback) requestIdleCallback(() => shapesFor(FINE_FROM_ZOOM));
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

// The tiles of an offline map file, which the program serves by z/x/y; null when none is in use.
// Below the file's lowest zoom the world map shows; above its highest its tiles are enlarged.
function offlineTileLayer(offline) {
  if (!offline || typeof offline.urlTemplate !== 'string') return null;
  const options = {
    attribution: typeof offline.attribution === 'string' ? offline.attribution : '',
    minZoom: zoomOf(offline.minZoom, 0),
    maxNativeZoom: zoomOf(offline.maxZoom, 19),
    maxZoom: 20,
  };
  const b = offline.bounds;   // [south, west, north, east]
  if (Array.isArray(b) && b.length === 4 && b.every(Number.isFinite) && b[0] < b[2] && b[1] < b[3])
    options.bounds = L.latLngBounds([b[0], b[1]], [b[2], b[3]]);
  return L.tileLayer(offline.urlTemplate, options);
}
