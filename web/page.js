// The device's update page: polls the updater's status document and shows
// the phase, a bar from its progress, the image, the time left, the
// versions, and on failure the cause in the reader's language, made from
// the cause's key and parameters. Texts come from lang/LANGUAGE.json.
"use strict";
(function () {
  var POLL_MS = 500;
  var LANGUAGES = ["en", "de"];
  var texts = null;
  var rebootAt = null;  // when the device goes down, in this page's clock
  var lastStarted = null;

  function language() {
    var asked = new URLSearchParams(location.search).get("lang") || navigator.language || "en";
    asked = asked.slice(0, 2).toLowerCase();
    return LANGUAGES.indexOf(asked) >= 0 ? asked : "en";
  }

  // A text with {name} replaced by the parameter of that name.
  function fill(text, params) {
    return text.replace(/\{([a-z_]+)\}/g, function (all, name) {
      return params && name in params ? String(params[name]) : all;
    });
  }

  function show(id, text) {
    var node = document.getElementById(id);
    node.textContent = text;
    node.hidden = text === "";
  }

  function minutes(seconds) {
    var s = Math.max(0, Math.round(seconds));
    return Math.floor(s / 60) + ":" + ("0" + (s % 60)).slice(-2);
  }

  function cause(doc) {
    var error = doc.error || {};
    var known = texts.causes[error.key];
    return known ? fill(known, error.params) : doc.message || texts.failed;
  }

  function render(doc) {
    var state = doc.state;
    var failed = state === "failed";
    var done = state === "done";
    var progress = typeof doc.progress === "number" ? doc.progress : 0;
    // A failure never shows a full bar.
    if (failed) { progress = Math.min(progress, 99); }
    if (done) { progress = 100; }
    document.body.dataset.state = state;
    var fillBar = document.getElementById("fill");
    fillBar.style.width = progress.toFixed(1) + "%";
    fillBar.parentNode.setAttribute("aria-valuenow", progress.toFixed(1));
    show("phase", done ? texts.done : failed ? texts.failed : texts.phases[doc.phase] || texts.states[state] || "");
    show("percent", progress.toFixed(0) + " %");
    show("eta", !done && !failed && typeof doc.eta_s === "number" ? fill(texts.eta, {time: minutes(doc.eta_s)}) : "");
    show("image", doc.component && doc.component !== "package" ? doc.component : "\u2014");
    show("versions", doc.from_version || doc.to_version
      ? fill(texts.versions, {from: doc.from_version || "?", to: doc.to_version || "?"}) : "\u2014");
    show("cause", failed ? cause(doc) : "");
    if (doc.started !== lastStarted) { rebootAt = null; lastStarted = doc.started; }
    if (typeof doc.reboot_in_s === "number" && rebootAt === null) {
      rebootAt = Date.now() + doc.reboot_in_s * 1000;
    }
    var left = rebootAt === null ? null : Math.max(0, Math.ceil((rebootAt - Date.now()) / 1000));
    show("reboot", left === null ? "" : left > 0 ? fill(texts.reboot_in, {seconds: left}) : texts.rebooting);
  }

  function poll() {
    fetch("update_status.json", {cache: "no-store"})
      .then(function (answer) { return answer.ok ? answer.json() : null; })
      .then(function (doc) { if (doc) { render(doc); } })
      .catch(function () { /* no document yet, or the device went down */ })
      .then(function () { setTimeout(poll, POLL_MS); });
  }

  function labels() {
    document.documentElement.lang = language();
    document.title = texts.title;
    show("title", texts.title);
    show("image-label", texts.image);
    show("versions-label", texts.version);
    show("phase", texts.waiting);
  }

  fetch("lang/" + language() + ".json", {cache: "no-store"})
    .then(function (answer) { return answer.json(); })
    .then(function (loaded) { texts = loaded; labels(); poll(); });
})();
