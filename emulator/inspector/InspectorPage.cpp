// The inspector page's HTML, CSS and JavaScript, built into the emulator (see Inspector.h).
//
// The script renders every value with textContent (never as markup), sends the admin token
// only as an Authorization header to /_/api/..., and keeps it in the tab's sessionStorage.
#include "inspector/Inspector.h"

namespace palvora::emulator {

const char* const kInspectorHtml = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>palvora-emulator inspector</title>
<link rel="icon" href="/_/favicon.svg" type="image/svg+xml">
<link rel="stylesheet" href="/_/inspector.css">
<script src="/_/inspector.js" defer></script>
</head>
<body>
<header>
  <h1>palvora-emulator inspector</h1>
  <label>application <select id="app"></select></label>
  <span id="status" role="status"></span>
  <button type="button" id="signout" hidden>forget token</button>
</header>

<section id="signin" hidden>
  <h2>Admin token</h2>
  <p>The emulator prints it at start as <code>admin token: TOKEN</code> (and <code>exec</code>
  passes it on as <code>PALVORA_ADMIN_TOKEN</code>). It is kept in this tab only.</p>
  <form id="signin-form">
    <input type="password" id="token-input" autocomplete="off" spellcheck="false" aria-label="admin token">
    <button type="submit">open</button>
  </form>
  <p id="signin-error" class="error"></p>
</section>

<main id="main" hidden>
  <p id="summary"></p>

  <section id="objects-section">
    <h2>Content objects</h2>
    <div class="columns">
      <div>
        <h3>Names</h3>
        <ul id="names" class="choices"></ul>
      </div>
      <div>
        <h3 id="objects-title">Objects</h3>
        <table id="objects">
          <thead><tr><th>path</th><th>updated</th><th>owner</th></tr></thead>
          <tbody></tbody>
        </table>
        <div class="pager" data-list="objects"></div>
      </div>
      <div>
        <h3 id="object-path">JSON</h3>
        <pre id="object-json"></pre>
      </div>
    </div>
  </section>

  <section id="accounts-section">
    <h2>Accounts</h2>
    <table id="accounts">
      <thead><tr><th>id</th><th>e-mail</th><th>nickname</th><th>name</th><th>surname</th>
        <th>Facebook id</th><th>Twitter id</th><th>active</th><th>created</th></tr></thead>
      <tbody></tbody>
    </table>
    <div class="pager" data-list="accounts"></div>
  </section>

  <section id="devices-section">
    <h2>Devices</h2>
    <table id="devices">
      <thead><tr><th>regId</th><th>channel</th><th>groups</th><th>registered</th></tr></thead>
      <tbody></tbody>
    </table>
    <div class="pager" data-list="devices"></div>
    <h3>Device groups</h3>
    <ul id="groups" class="inline"></ul>
  </section>

  <section id="pushes-section">
    <h2>Recorded pushes</h2>
    <table id="pushes">
      <thead><tr><th>sent</th><th>message</th><th>channels</th><th>device groups</th>
        <th>results</th></tr></thead>
      <tbody></tbody>
    </table>
    <div class="pager" data-list="pushes"></div>
  </section>

  <section id="photos-section">
    <h2>Photos</h2>
    <div id="photos" class="thumbs"></div>
    <div class="pager" data-list="photos"></div>
  </section>

  <section id="requests-section">
    <h2>Last requests</h2>
    <table id="requests">
      <thead><tr><th>time</th><th>method</th><th>target</th><th>status</th><th>ms</th></tr></thead>
      <tbody></tbody>
    </table>
  </section>
</main>
</body>
</html>
)page";

const char* const kInspectorIcon =
    R"page(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><circle cx="8" cy="8" r="6" fill="#3b82f6"/></svg>)page";

const char* const kInspectorCss = R"page(
:root { color-scheme: light dark; --line: #8884; --muted: #888; --pick: #3b82f633; }
body { font: 14px/1.4 system-ui, sans-serif; margin: 0; }
header { display: flex; gap: 1em; align-items: center; padding: .5em 1em;
  border-bottom: 1px solid var(--line); position: sticky; top: 0; background: Canvas; }
header h1 { font-size: 1.1em; margin: 0; }
#status { color: var(--muted); margin-left: auto; }
main, #signin { padding: 0 1em 2em; }
section { margin-top: 1.5em; }
h2 { font-size: 1.05em; border-bottom: 1px solid var(--line); padding-bottom: .2em; }
h3 { font-size: .95em; margin: .5em 0; }
.columns { display: grid; grid-template-columns: minmax(10em, 1fr) 2fr 3fr; gap: 1em; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .15em .5em; border-bottom: 1px solid var(--line);
  vertical-align: top; overflow-wrap: anywhere; }
th { font-weight: 600; }
tbody tr.pickable { cursor: pointer; }
tbody tr.pickable:hover, tr.picked, .choices button.picked { background: var(--pick); }
.choices { list-style: none; padding: 0; margin: 0; }
.choices button { width: 100%; text-align: left; border: 0; background: none; padding: .2em .4em;
  font: inherit; color: inherit; cursor: pointer; }
.inline { list-style: none; padding: 0; display: flex; flex-wrap: wrap; gap: .5em 1.5em; }
pre { background: #8881; padding: .5em; overflow: auto; max-height: 70vh; margin: 0;
  white-space: pre-wrap; overflow-wrap: anywhere; }
.thumbs { display: flex; flex-wrap: wrap; gap: .75em; }
.thumbs figure { margin: 0; text-align: center; font-size: .8em; color: var(--muted); }
.thumbs img { display: block; max-width: 100px; max-height: 100px; border: 1px solid var(--line); }
.pager { display: flex; gap: .5em; align-items: center; margin-top: .3em; color: var(--muted); }
.error { color: #d33; }
.status-error { color: #d33; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
td:first-child { white-space: nowrap; }
#objects td:first-child, #devices td:first-child, #requests td:nth-child(3) { white-space: normal; }
)page";

const char* const kInspectorJs = R"page('use strict';
(() => {
  const TOKEN_KEY = 'palvora-inspector-admin-token';
  const POLL_MS = 1000;
  const FETCH_LIMIT_MS = 5000;
  const PAGE = 50;
  const KEPT_REQUESTS = 200;

  const state = {
    token: null,
    app: null,
    name: null,
    path: null,
    offsets: { objects: 0, accounts: 0, devices: 0, pushes: 0, photos: 0 },
    lastSeq: 0,
    requests: [],
    shown: {},
    timer: null,
  };

  const $ = (id) => document.getElementById(id);

  // An element with text (always as text, never as markup).
  function el(tag, text, className) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (className) node.className = className;
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // A table row; each cell is a text or a ready <td>.
  function row(cells) {
    const tr = document.createElement('tr');
    for (const cell of cells) tr.appendChild(cell instanceof Node ? cell : el('td', cell));
    return tr;
  }

  function text(value) {
    if (value === null || value === undefined) return '';
    if (typeof value === 'string') return value;
    return JSON.stringify(value);
  }

  class AuthError extends Error {}

  // The token from the address (then taken out of it) or from this tab's storage.
  function takeToken() {
    const params = new URLSearchParams(location.search);
    const given = params.get('adminToken');
    if (given) {
      sessionStorage.setItem(TOKEN_KEY, given);
      params.delete('adminToken');
      const rest = params.toString();
      history.replaceState(null, '', location.pathname + (rest ? '?' + rest : '') + location.hash);
    }
    return sessionStorage.getItem(TOKEN_KEY);
  }

  async function api(path, query) {
    const url = new URL('/_/api/' + path, location.origin);
    for (const [key, value] of Object.entries(query || {})) {
      if (value !== null && value !== undefined) url.searchParams.set(key, String(value));
    }
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), FETCH_LIMIT_MS);
    try {
      const reply = await fetch(url, {
        headers: { Authorization: 'Bearer ' + state.token },
        cache: 'no-store',
        credentials: 'omit',
        signal: controller.signal,
      });
      if (reply.status === 401 || reply.status === 403) {
        let message = 'the admin token was refused';
        try {
          const body = await reply.json();
          if (body && body.error && body.error.message) message = body.error.message;
        } catch (e) { /* the status says enough */ }
        throw new AuthError(message);
      }
      const body = await reply.json();
      if (!reply.ok) throw new Error(body && body.error ? body.error.message : 'HTTP ' + reply.status);
      return body;
    } finally {
      clearTimeout(timer);
    }
  }

  // Runs `render` only when `data` differs from what the section shows, so that a poll does
  // not replace what the user is about to click.
  function update(key, data, render) {
    const json = JSON.stringify(data);
    if (state.shown[key] === json) return;
    state.shown[key] = json;
    render(data);
  }

  function pager(list, total, count) {
    const box = document.querySelector('.pager[data-list="' + list + '"]');
    clear(box);
    const offset = state.offsets[list];
    if (total === 0) return;
    box.appendChild(el('span', (offset + 1) + '-' + (offset + count) + ' of ' + total));
    const move = (label, to, enabled) => {
      const button = el('button', label);
      button.type = 'button';
      button.disabled = !enabled;
      button.addEventListener('click', () => {
        state.offsets[list] = Math.max(0, to);
        refresh();
      });
      box.appendChild(button);
    };
    move('newer', offset - PAGE, offset > 0);
    move('older', offset + PAGE, offset + count < total);
  }

  function renderApps(data) {
    const select = $('app');
    clear(select);
    for (const app of data.apps) {
      const option = el('option', app.site + ' (key ' + app.apiKeyHint + ')');
      option.value = app.site;
      select.appendChild(option);
    }
    if (!data.apps.some((app) => app.site === state.app)) {
      state.app = data.apps.length ? data.apps[0].site : null;
    }
    select.value = state.app || '';
  }

  function renderSummary(data) {
    const app = data.apps.find((a) => a.site === state.app);
    $('summary').textContent = app
      ? app.objects + ' objects, ' + app.accounts + ' accounts, ' + app.devices + ' devices, ' +
        app.pushes + ' pushes, ' + app.photos + ' photos'
      : '';
  }

  function renderNames(data) {
    const list = $('names');
    clear(list);
    for (const entry of data.names) {
      const item = document.createElement('li');
      const button = el('button', (entry.name === '' ? '(no name)' : entry.name) + ' (' + entry.count + ')');
      button.type = 'button';
      button.dataset.name = entry.name;
      if (entry.name === state.name) button.className = 'picked';
      button.addEventListener('click', () => {
        state.name = entry.name;
        state.path = null;
        state.offsets.objects = 0;
        delete state.shown.names;
        refresh();
      });
      item.appendChild(button);
      list.appendChild(item);
    }
  }

  function renderObjects(data) {
    $('objects-title').textContent = data ? 'Objects named ' + (data.name === '' ? '(no name)' : data.name) : 'Objects';
    const body = $('objects').tBodies[0];
    clear(body);
    if (!data) return pager('objects', 0, 0);
    for (const item of data.items) {
      const tr = row([item.path, item.updated, item.owner + (item.ownedByUser ? '' : ' (app)')]);
      tr.className = 'pickable' + (item.path === state.path ? ' picked' : '');
      tr.dataset.path = item.path;
      tr.tabIndex = 0;
      const open = () => {
        state.path = item.path;
        delete state.shown.objects;
        refresh();
      };
      tr.addEventListener('click', open);
      tr.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' || event.key === ' ') {
          event.preventDefault();
          open();
        }
      });
      body.appendChild(tr);
    }
    pager('objects', data.total, data.items.length);
  }

  function renderObject(data) {
    $('object-path').textContent = data ? data.path : 'JSON';
    $('object-json').textContent = data ? JSON.stringify(data.data, null, 2) : '';
  }

  function renderAccounts(data) {
    const body = $('accounts').tBodies[0];
    clear(body);
    for (const a of data.items) {
      body.appendChild(row([a.id, text(a.email), a.nickname, text(a.name), text(a.surname),
        text(a.facebookId), text(a.twitterId), a.active ? 'yes' : 'no', a.created]));
    }
    pager('accounts', data.total, data.items.length);
  }

  function renderDevices(data) {
    const body = $('devices').tBodies[0];
    clear(body);
    for (const d of data.items) {
      body.appendChild(row([d.regId, d.channel, (d.groups || []).join(', '), d.registered]));
    }
    pager('devices', data.total, data.items.length);
    const groups = $('groups');
    clear(groups);
    for (const g of data.groups) groups.appendChild(el('li', g.name + ' (' + g.devices + ' devices)'));
  }

  // "ios: 1 sent, 0 failed; android: 0 sent, 0 failed (no registered device matched)".
  function outcome(results) {
    if (!results || typeof results !== 'object') return text(results);
    return Object.entries(results).map(([channel, reply]) => {
      const r = reply && reply.result;
      if (!r) return channel + ': ' + text(reply);
      return channel + ': ' + r.successful + ' sent, ' + r.failed + ' failed' +
        (r.error ? ' (' + r.error + ')' : '');
    }).join('; ');
  }

  function renderPushes(data) {
    const body = $('pushes').tBodies[0];
    clear(body);
    for (const p of data.items) {
      body.appendChild(row([p.sent, p.message, (p.channels || []).join(', '),
        (p.deviceGroups || []).join(', '), outcome(p.results)]));
    }
    pager('pushes', data.total, data.items.length);
  }

  function renderPhotos(data) {
    const box = $('photos');
    clear(box);
    for (const p of data.items) {
      const figure = document.createElement('figure');
      const link = document.createElement('a');
      link.href = new URL(p.original, location.origin).pathname;
      link.target = '_blank';
      link.rel = 'noopener noreferrer';
      const img = document.createElement('img');
      img.className = 'thumb';
      img.alt = 'photo ' + p.id;
      img.src = new URL(p.thumbnail, location.origin).pathname;
      link.appendChild(img);
      figure.appendChild(link);
      figure.appendChild(el('figcaption', p.id.slice(0, 8) + ' (' + p.bytes + ' bytes)'));
      box.appendChild(figure);
    }
    pager('photos', data.total, data.items.length);
  }

  function renderRequests() {
    const body = $('requests').tBodies[0];
    clear(body);
    for (let i = state.requests.length - 1; i >= 0; --i) {
      const r = state.requests[i];
      const ms = el('td', r.ms.toFixed(1), 'num');
      const tr = row([r.time, r.method, r.target, String(r.status), ms]);
      if (r.status === 0 || r.status >= 400) tr.className = 'error';
      body.appendChild(tr);
    }
  }

  async function refresh() {
    clearTimeout(state.timer);
    // A hidden tab asks nothing (the store serves one caller at a time); it catches up when
    // shown again.
    if (document.hidden) return;
    try {
      const apps = await api('apps');
      update('apps', apps, renderApps);
      renderSummary(apps);
      const fresh = await api('requests', { after: state.lastSeq });
      if (fresh.items.length) {
        state.lastSeq = fresh.items[fresh.items.length - 1].seq;
        state.requests = state.requests.concat(fresh.items).slice(-KEPT_REQUESTS);
        renderRequests();
      }
      if (state.app) {
        const app = state.app;
        const o = state.offsets;
        const [names, objects, object, accounts, devices, pushes, photos] = await Promise.all([
          api('objects', { app }),
          state.name === null ? null : api('objects', { app, name: state.name, offset: o.objects, limit: PAGE }),
          state.path === null ? null : api('object', { app, path: state.path }).catch(() => null),
          api('accounts', { app, offset: o.accounts, limit: PAGE }),
          api('devices', { app, offset: o.devices, limit: PAGE }),
          api('pushes', { app, offset: o.pushes, limit: PAGE }),
          api('photos', { app, offset: o.photos, limit: PAGE }),
        ]);
        update('names', names, renderNames);
        update('objects', objects, renderObjects);
        update('object', object, renderObject);
        update('accounts', accounts, renderAccounts);
        update('devices', devices, renderDevices);
        update('pushes', pushes, renderPushes);
        update('photos', photos, renderPhotos);
      }
      const status = $('status');
      status.className = '';
      status.textContent = 'updated ' + new Date().toLocaleTimeString();
    } catch (e) {
      if (e instanceof AuthError) return signIn(e.message);
      const status = $('status');
      status.className = 'status-error';
      status.textContent = 'not reachable: ' + e.message;
    }
    state.timer = setTimeout(refresh, POLL_MS);
  }

  function signIn(message) {
    clearTimeout(state.timer);
    sessionStorage.removeItem(TOKEN_KEY);
    state.token = null;
    $('main').hidden = true;
    $('signout').hidden = true;
    $('signin').hidden = false;
    $('signin-error').textContent = message || '';
    $('token-input').focus();
  }

  function start(token) {
    state.token = token;
    state.shown = {};
    $('signin').hidden = true;
    $('main').hidden = false;
    $('signout').hidden = false;
    refresh();
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('app').addEventListener('change', (event) => {
      state.app = event.target.value;
      state.name = null;
      state.path = null;
      for (const key of Object.keys(state.offsets)) state.offsets[key] = 0;
      state.shown = {};
      refresh();
    });
    $('signin-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const token = $('token-input').value.trim();
      $('token-input').value = '';
      if (!token) return;
      sessionStorage.setItem(TOKEN_KEY, token);
      start(token);
    });
    $('signout').addEventListener('click', () => signIn(''));
    document.addEventListener('visibilitychange', () => {
      if (!document.hidden && state.token) refresh();
    });
    const token = takeToken();
    if (token) start(token); else signIn('');
  });
})();
)page";

}  // namespace palvora::emulator
