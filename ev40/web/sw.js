// The service worker of the folder `make web` writes: it keeps the folder for use without the
// network. On install every file of it (FILES, listed by scripts/web-folder with a digest of
// their bytes as VERSION, so that a new build is a new worker) goes into a cache of its own, and
// requests for them are answered from there. Anything else the page fetches (an image named by
// ?image=URL) goes to the network first and is kept, for the next visit off line.
'use strict';

const VERSION = '@VERSION@';
const FILES = '@FILES@';
const CACHE = `ev40-${VERSION}`;
const FETCHED = 'ev40-fetched';

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE)
    .then((cache) => cache.addAll(FILES.map((file) => new Request(file, { cache: 'reload' }))))
    .then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
    .then((keys) => Promise.all(keys.filter((key) => key.startsWith('ev40-') && key !== CACHE && key !== FETCHED)
      .map((key) => caches.delete(key))))
    .then(() => self.clients.claim()));
});

// The file of the folder a request is for ('./' for the folder itself), or null.
function folderFile(url) {
  const scope = new URL(self.registration.scope);
  if (url.origin !== scope.origin || !url.pathname.startsWith(scope.pathname)) return null;
  const file = url.pathname.slice(scope.pathname.length) || './';
  return FILES.includes(file) ? file : null;
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const file = folderFile(new URL(request.url));
  if (file) {
    // The page's own address may carry ?image= or ?rtc=: the file is the same.
    event.respondWith(caches.open(CACHE)
      .then((cache) => cache.match(file))
      .then((kept) => kept || fetch(request)));
    return;
  }
  event.respondWith(fetch(request)
    .then((response) => {
      if (response.ok && response.type !== 'opaque') {
        const copy = response.clone();
        caches.open(FETCHED).then((cache) => cache.put(request, copy));
      }
      return response;
    })
    .catch((error) => caches.open(FETCHED)
      .then((cache) => cache.match(request))
      .then((kept) => kept || Promise.reject(error))));
});
