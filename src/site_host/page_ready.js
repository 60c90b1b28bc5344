(function () {
  if (window.top !== window) return;
  var s = Date.now();
  function busy() {
    var h = window.innerHeight || 0;
    var els = document.querySelectorAll('[class*="keleton" i],[aria-busy="true"]');
    for (var i = 0; i < els.length; i++) {
      var r = els[i].getBoundingClientRect();
      if (r.height > 4 && r.bottom > 0 && r.top < h) return true;
    }
    return false;
  }
  function done() {
    var t = document.title;
    var m = t + '\u2063';
    document.title = m;
    setTimeout(function () {
      if (document.title === m) document.title = t;
    }, 50);
  }
  function tick() {
    if (document.readyState !== 'loading' && document.body && !busy()) return done();
    if (Date.now() - s > 3800) return done();
    setTimeout(tick, 120);
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', function () {
      setTimeout(tick, 120);
    });
  } else {
    setTimeout(tick, 120);
  }
})();
