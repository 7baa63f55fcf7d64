<main>
  <h1>{{.Domain}}</h1>
  <p>{{.NoticeMsg}}</p>
  <p id="captcha-label">{{if .Pow}}{{.PowWorkingMsg}}{{else}}{{.ConfirmMsg}}{{end}}</p>
  <form id="captcha-form" method="GET" action="{{.CheckPath}}" aria-labelledby="captcha-label">
    <input type="hidden" id="captcha-value" name="{{.CheckArg}}">
    <div class="captcha">
{{- if .Pow}}
      <div id="captcha-widget" class="pow" data-challenge="{{.PowChallenge}}"
           data-bits="{{.PowDifficulty}}" role="progressbar" aria-labelledby="captcha-label"></div>
{{- else if .HCaptcha}}
      <div id="captcha-widget" class="h-captcha" data-sitekey="{{.SiteKey}}"
           data-callback="captchaSolved" data-response-field="h-captcha-response"
           {{- if .Invisible}} data-size="invisible"{{end}}></div>
{{- else if .Turnstile}}
      <div id="captcha-widget" class="cf-turnstile" data-sitekey="{{.SiteKey}}"
           data-callback="captchaSolved" data-response-field="cf-turnstile-response"
           {{- if .Invisible}} data-appearance="interaction-only"{{end}}></div>
{{- else}}
      <div id="captcha-widget" class="g-recaptcha" data-sitekey="{{.SiteKey}}"
           data-callback="captchaSolved" data-response-field="g-recaptcha-response"
           {{- if .Invisible}} data-size="invisible" data-badge="inline"{{end}}></div>
{{- end}}
    </div>
    <noscript><p>{{.NoScriptMsg}}</p></noscript>
  </form>
  <p id="captcha-status" class="status" role="status" aria-live="polite" hidden>{{.UnblockedMsg}}</p>
{{- if .Pow}}
  <p id="captcha-failed" class="failed" role="alert" hidden>{{.PowFailedMsg}}</p>
{{- end}}
  <footer><strong>{{.Domain}}</strong> {{.ProtectedByMsg}}</footer>
</main>
<script>
  var captchaProvider = "{{.Provider}}";
  var captchaInvisible = {{if .Invisible}}true{{else}}false{{end}};

  // The widget library of the outside service, once it has loaded.
  function captchaApi() {
    if (captchaProvider === "hcaptcha") return window.hcaptcha;
    if (captchaProvider === "turnstile") return window.turnstile;
    if (captchaProvider === "recaptcha") return window.grecaptcha;
    return null;
  }

  // The invisible widget shows nothing to click: it is run as soon as the library is ready.
  // (Turnstile's interaction-only widget runs by itself.)
  function captchaReady() {
    var api = captchaApi();
    if (captchaInvisible && captchaProvider !== "turnstile" && api && api.execute) api.execute();
  }

  // Sends the answer to the check path; once it is accepted the page is loaded again.
  function captchaSolved(token) {
    var form = document.getElementById("captcha-form");
    var field = document.getElementById("captcha-value");
    if (!token) {
      // The widget also leaves its answer in a field of its own.
      var name = document.getElementById("captcha-widget").getAttribute("data-response-field");
      var own = name && form.elements[name];
      token = own ? own.value : "";
    }
    field.value = token;
    if (!window.fetch) {
      form.submit();
      return;
    }
    var url = form.action + (form.action.indexOf("?") < 0 ? "?" : "&") +
        encodeURIComponent(field.name) + "=" + encodeURIComponent(token);
    fetch(url, { credentials: "same-origin", cache: "no-store" }).then(function (reply) {
      if (!reply.ok) {
        captchaRefused();
        return;
      }
      powForgetTries();
      document.getElementById("captcha-status").hidden = false;
      setTimeout(function () { window.location.reload(); }, captchaProvider === "pow" ? 300 : 1500);
    }, function () {
      form.submit();
    });
  }

  function captchaRefused() {
    if (captchaProvider === "pow") {
      powRetry();
      return;
    }
    var api = captchaApi();
    if (api && api.reset) api.reset();
  }

  // ---- the proof of work ----
  // The challenge expires, or the address changed on the way: a fresh page brings a new one,
  // twice at most before the page says that it could not finish.
  var powTriesKey = "webgate-pow-tries";

  function powRetry() {
    var tries = 2;
    try {
      tries = Number(window.sessionStorage.getItem(powTriesKey) || 0);
      window.sessionStorage.setItem(powTriesKey, String(tries + 1));
    } catch (e) {}
    if (tries < 2) {
      window.location.reload();
      return;
    }
    powForgetTries();
    document.getElementById("captcha-failed").hidden = false;
  }

  function powForgetTries() {
    try {
      window.sessionStorage.removeItem(powTriesKey);
    } catch (e) {}
  }

  // Builds the search, self-contained so that it can run in a worker made from its text.
  // search(job, found) tries the nonces job.start, job.start + job.step, ... and calls
  // found(nonce) with the first whose SHA-256 of job.prefix + nonce starts with job.bits zero
  // bits. It hashes with WebCrypto; where that is missing (a page not served over HTTPS) or
  // job.js is set, with the plain SHA-256 below.
  function powSearcher() {
    var K = [], H = [];
    (function () {
      var primes = [], n = 2;
      while (primes.length < 64) {
        var prime = true;
        for (var i = 0; i < primes.length && primes[i] * primes[i] <= n; i++) {
          if (n % primes[i] === 0) prime = false;
        }
        if (prime) primes.push(n);
        n++;
      }
      var frac = function (x) { return ((x - Math.floor(x)) * 4294967296) | 0; };
      for (var j = 0; j < 64; j++) {
        K[j] = frac(Math.cbrt(primes[j]));
        if (j < 8) H[j] = frac(Math.sqrt(primes[j]));
      }
    })();

    function sha256(data) {
      var length = data.length, blocks = ((length + 8) >> 6) + 1;
      var m = new Int32Array(blocks * 16), w = new Int32Array(64), h = H.slice();
      for (var i = 0; i < length; i++) m[i >> 2] |= data[i] << (24 - (i & 3) * 8);
      m[length >> 2] |= 0x80 << (24 - (length & 3) * 8);
      m[blocks * 16 - 1] = length * 8;
      for (var b = 0; b < m.length; b += 16) {
        var a = h[0], c1 = h[1], c2 = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
        for (var t = 0; t < 64; t++) {
          if (t < 16) {
            w[t] = m[b + t];
          } else {
            var x = w[t - 15], y = w[t - 2];
            w[t] = ((((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3)) + w[t - 16] +
                (((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10)) + w[t - 7]) | 0;
          }
          var s1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
          var t1 = (k + s1 + ((e & f) ^ (~e & g)) + K[t] + w[t]) | 0;
          var s0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
          var t2 = (s0 + ((a & c1) ^ (a & c2) ^ (c1 & c2))) | 0;
          k = g; g = f; f = e; e = (d + t1) | 0; d = c2; c2 = c1; c1 = a; a = (t1 + t2) | 0;
        }
        h[0] = (h[0] + a) | 0; h[1] = (h[1] + c1) | 0; h[2] = (h[2] + c2) | 0; h[3] = (h[3] + d) | 0;
        h[4] = (h[4] + e) | 0; h[5] = (h[5] + f) | 0; h[6] = (h[6] + g) | 0; h[7] = (h[7] + k) | 0;
      }
      var out = new Uint8Array(32);
      for (var o = 0; o < 32; o++) out[o] = h[o >> 2] >>> (24 - (o & 3) * 8);
      return out;
    }

    function enough(hash, bits) {
      var i = 0;
      for (; bits >= 8; bits -= 8, i++) {
        if (hash[i] !== 0) return false;
      }
      return bits === 0 || hash[i] >> (8 - bits) === 0;
    }

    function search(job, found) {
      var encoder = new TextEncoder();
      var subtle = !job.js && self.crypto && self.crypto.subtle;
      var nonce = job.start;
      function round() {
        var tries = [];
        for (var i = 0; i < (subtle ? 64 : 4096); i++, nonce += job.step) tries.push(nonce);
        if (!subtle) {
          for (var j = 0; j < tries.length; j++) {
            if (enough(sha256(encoder.encode(job.prefix + tries[j])), job.bits)) return found(tries[j]);
          }
          return setTimeout(round, 0);
        }
        Promise.all(tries.map(function (n) {
          return subtle.digest("SHA-256", encoder.encode(job.prefix + n));
        })).then(function (hashes) {
          for (var j = 0; j < hashes.length; j++) {
            if (enough(new Uint8Array(hashes[j]), job.bits)) return found(tries[j]);
          }
          round();
        }, function () {
          subtle = null;
          nonce = tries[0];
          round();
        });
      }
      round();
    }
    search.sha256 = sha256;
    return search;
  }

  // Several workers share the nonces; where workers cannot be made (a policy of the site),
  // the page searches itself, between its other work.
  function powStart() {
    var widget = document.getElementById("captcha-widget");
    var challenge = widget.getAttribute("data-challenge");
    var bits = Number(widget.getAttribute("data-bits"));
    var count = Math.max(1, Math.min(navigator.hardwareConcurrency || 2, 4));
    var workers = [];
    var done = false;
    function found(nonce) {
      if (done) return;
      done = true;
      workers.forEach(function (w) { w.terminate(); });
      captchaSolved(challenge + "." + nonce);
    }
    try {
      var source = "var search = (" + powSearcher.toString() + ")();\n" +
          "onmessage = function (e) { search(e.data, function (n) { postMessage(n); }); };";
      var url = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
      for (var i = 0; i < count; i++) {
        var worker = new Worker(url);
        worker.onmessage = function (e) { found(e.data); };
        worker.postMessage({ prefix: challenge + ".", bits: bits, start: i, step: count });
        workers.push(worker);
      }
    } catch (e) {
      workers.forEach(function (w) { w.terminate(); });
      workers = [];
      powSearcher()({ prefix: challenge + ".", bits: bits, start: 0, step: 1 }, found);
    }
  }

  if (captchaProvider === "pow") powStart();
</script>
