<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<link rel="icon" href="data:,">
<title>{{.Domain}}</title>
<style>
  html { font-size: 100%; }
  /* The page's language is on <html>; texts in right-to-left scripts read from the right. */
  html:lang(ar), html:lang(fa), html:lang(he), html:lang(ur), html:lang(ps), html:lang(yi) {
    direction: rtl;
  }
  body {
    margin: 0;
    min-height: 100vh;
    display: flex;
    align-items: center;
    justify-content: center;
    background: #F6F7F8;
    color: #303131;
    font-family: system-ui, -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
    line-height: 1.5;
  }
  main {
    box-sizing: border-box;
    width: 100%;
    max-width: 34rem;
    margin: 1rem;
    padding: 2rem 1.5rem;
    background: #FFFFFF;
    border-radius: 0.75rem;
    box-shadow: 0 0.25rem 1.5rem rgba(48, 49, 49, 0.12);
    text-align: center;
  }
  h1 { font-size: 1.5rem; margin: 0 0 1rem; word-break: break-word; }
  p { margin: 0 0 1rem; }
  .captcha { display: flex; justify-content: center; min-height: 78px; margin: 1.5rem 0; }
  .status { font-weight: 600; color: #1E6B34; }
  footer { margin-top: 1.5rem; font-size: 0.875rem; color: #5F6363; }
  noscript p, .failed { color: #9B1C1C; }
  /* The proof of work has nothing to click: a turning ring while the browser works. */
  .pow {
    width: 2.5rem;
    height: 2.5rem;
    margin: 1rem auto;
    border: 0.3rem solid #D9DCDE;
    border-top-color: #1E6B34;
    border-radius: 50%;
    animation: pow-turn 1s linear infinite;
  }
  @keyframes pow-turn { to { transform: rotate(360deg); } }
  @media (prefers-reduced-motion: reduce) { .pow { animation-duration: 4s; } }
</style>
{{- if .HCaptcha}}
<script src="https://js.hcaptcha.com/1/api.js?hl={{.Locale}}&amp;onload=captchaReady" async defer></script>
{{- else if .Turnstile}}
<script src="https://challenges.cloudflare.com/turnstile/v0/api.js?onload=captchaReady" async defer></script>
{{- else if .ReCaptcha}}
<script src="https://www.google.com/recaptcha/api.js?hl={{.Locale}}&amp;onload=captchaReady" async defer></script>
{{- end}}
