// Runs inside a frame of the interface and posts the message its script tag carries, through the
// standard handler when the frame has one, else the way the handler relays it.
const message = JSON.parse(document.currentScript.dataset.message);
if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vindoShell) {
  window.webkit.messageHandlers.vindoShell.postMessage(message);
} else {
  window.top.postMessage({ vindoShellRelay: { name: 'vindoShell', body: message } }, '*');
}
