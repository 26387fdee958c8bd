// The only part of the page that holds the token and talks to the launcher: it polls /state into
// the page's update function and posts the page's messages to /action, one after another.
(function () {
  'use strict';
  var STORAGE_KEY = 'zelvan-local-ui';
  var CHANNEL = 'zelvan-local-dashboard';
  var CLOSED_TEXT = 'The application is closed or this page has expired. Open Zelvan Loomview Legacy from its tray icon or applications menu.';
  var NEWER_TEXT = 'A newer Zelvan Loomview page is open. Continue there, or reopen from the tray.';
  var REFUSED_TEXT = 'The application could not accept this action. Please retry.';
  var UNSUPPORTED_TEXT = 'This browser cannot display Zelvan Loomview. Use a compatible Chrome, Edge or Firefox browser, then reopen from the tray.';

  var stopped = false;
  var announced = false;
  var channel = null;
  var created = Date.now();
  var tabId = Math.random().toString(36).slice(2);
  var chain = null;
  var noticeTimer = null;

  var token = '';
  try {
    var fragment = (window.location.hash || '').replace(/^#/, '');
    if (fragment) {
      token = fragment;
      try { window.sessionStorage.setItem(STORAGE_KEY, token); } catch (e) { /* no session storage */ }
    } else {
      try { token = window.sessionStorage.getItem(STORAGE_KEY) || ''; } catch (e) { token = ''; }
    }
    if (token) window.history.replaceState(null, '', window.location.pathname);
  } catch (e) { /* the address stays as it is */ }

  function hideLoading() {
    var loading = document.getElementById('loading');
    if (loading) loading.hidden = true;
  }

  function notice(text, ms) {
    if (!document.body) return;
    var box = document.getElementById('browserBridgeStatus');
    if (!box) {
      box = document.createElement('div');
      box.id = 'browserBridgeStatus';
      box.className = 'toast';
      box.setAttribute('role', 'alert');
      document.body.appendChild(box);
    }
    box.textContent = text;
    box.hidden = false;
    if (noticeTimer) clearTimeout(noticeTimer);
    noticeTimer = null;
    if (ms) noticeTimer = setTimeout(function () { box.hidden = true; noticeTimer = null; }, ms);
  }

  function stop(message) {
    if (stopped) return;
    stopped = true;
    document.title = 'Zelvan Loomview — Closed';
    if (channel) { try { channel.close(); } catch (e) { /* already closed */ } channel = null; }
    var show = function () {
      hideLoading();
      var layer = document.createElement('div');
      layer.id = 'browserBridgeClosed';
      layer.setAttribute('role', 'alertdialog');
      layer.setAttribute('aria-modal', 'true');
      var s = layer.style;
      s.position = 'fixed';
      s.inset = '0';
      s.zIndex = '2147483647';
      s.display = 'flex';
      s.alignItems = 'center';
      s.justifyContent = 'center';
      s.padding = '32px';
      s.background = 'rgba(19,34,61,.92)';
      s.color = '#fff';
      s.font = '16px/1.5 sans-serif';
      s.textAlign = 'center';
      var text = document.createElement('p');
      text.id = 'browserBridgeClosedText';
      text.style.maxWidth = '560px';
      text.textContent = message || CLOSED_TEXT;
      layer.appendChild(text);
      document.body.appendChild(layer);
      var page = document.getElementById('page');
      if (page) page.inert = true;
    };
    if (document.body) show(); else document.addEventListener('DOMContentLoaded', show);
  }

  function request(path, value) {
    if (stopped) return Promise.reject(new Error('Page closed'));
    var options = {
      method: value === undefined ? 'GET' : 'POST',
      credentials: 'omit',
      cache: 'no-store',
      headers: { 'Authorization': 'Bearer ' + token }
    };
    if (value !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = value;
    }
    return fetch(path, options).then(function (response) {
      if (response.status === 401 || response.status === 503) {
        stop();
        throw new Error('Page expired');
      }
      if (!response.ok) throw new Error(REFUSED_TEXT);
      return response.json();
    });
  }

  window.ipc = {
    postMessage: function (text) {
      if (stopped) return;
      if (!chain) chain = Promise.resolve();
      chain = chain.then(function () { return request('/action', String(text)); }).then(null, function (error) {
        if (!stopped) notice(error && error.message ? error.message : REFUSED_TEXT, 4500);
      });
    }
  };

  function poll() {
    request('/state').then(function (state) {
      if (stopped) return;
      if (!announced) {
        announced = true;
        if (channel) channel.postMessage({ kind: 'opened', created: created, id: tabId });
      }
      try {
        window.__loomviewUpdate(state);
      } catch (error) {
        // A fault in drawing one state must not end the page; the next state draws again.
        setTimeout(function () { throw error; }, 0);
      }
    }, function () {
      stop();
    }).then(function () {
      if (!stopped) setTimeout(poll, 250);
    });
  }

  function start() {
    if (typeof Promise === 'undefined' || typeof window.fetch !== 'function' ||
        typeof window.__loomviewUpdate !== 'function') {
      hideLoading();
      notice(UNSUPPORTED_TEXT, 0);
      return;
    }
    if (!/^[a-f0-9]{64}$/.test(token)) {
      stop();
      return;
    }
    if (typeof window.BroadcastChannel === 'function') {
      try {
        channel = new window.BroadcastChannel(CHANNEL);
        channel.onmessage = function (event) {
          var m = event.data;
          if (!m || m.kind !== 'opened' || typeof m.created !== 'number' || typeof m.id !== 'string') return;
          if (m.created > created || (m.created === created && m.id > tabId)) stop(NEWER_TEXT);
        };
        window.addEventListener('pagehide', function () {
          if (channel) { try { channel.close(); } catch (e) { /* already closed */ } channel = null; }
        });
      } catch (e) {
        channel = null;
      }
    }
    document.title = 'Zelvan Loomview — Legacy';
    poll();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
