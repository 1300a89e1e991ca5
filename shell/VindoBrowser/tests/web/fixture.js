// The smallest interface the shell can drive: it says "ready" whenever it has loaded, keeps what
// the shell sends, and lets the tests post messages as the interface (or a frame inside it) would.
window.received = [];
window.vindoShell = { receive(message) { window.received.push(message); } };
window.postToShell = (message) => window.webkit.messageHandlers.vindoShell.postMessage(message);
// The service's pages may not be framed and its policy allows no inline script, so the frame is
// an empty one of the interface's origin that loads the interface's own frame script.
window.postFromFrame = (message) => {
  const frame = document.createElement('iframe');
  document.body.appendChild(frame);
  const script = frame.contentDocument.createElement('script');
  script.src = '/frame.js';
  script.dataset.message = JSON.stringify(message);
  frame.contentDocument.head.appendChild(script);
};
window.postToShell({ type: 'ready' });
