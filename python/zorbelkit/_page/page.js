// zorbel inspect: the value tree beside the bytes, one selection shared by both.
// Everything comes from the data block that `zorbel inspect` wrote (the reading core's
// records: structure, offsets, kinds); no byte of the stream is interpreted here except a
// value's first byte as its tag and a string's UTF-8 payload. Texts reach the page through
// textContent only.
"use strict";
(() => {
  const D = JSON.parse(document.getElementById("data").textContent);
  const ROW = 20; // px, as --row in the style sheet
  const MAX_PX = 8e6; // taller lists scroll by proportion, below the browser's own limits
  const PREVIEW = 80; // characters in a tree row
  const $ = (id) => document.getElementById(id);

  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key === "text") node.textContent = value;
      else if (key === "class") node.className = value;
      else node.setAttribute(key, value);
    }
    for (const child of children) if (child != null) node.append(child);
    return node;
  }
  const count = (n) => n.toLocaleString("en-US");
  const plural = (n, word) => `${count(n)} ${word}${n === 1 ? "" : "s"}`;
  const hex = (n, width) => n.toString(16).toUpperCase().padStart(width, "0");

  // ------------------------------------------------------------ the stream and its values

  const bytes = decodeBase64(D.bytes);
  const n = D.listed;
  const size = new Float64Array(n);
  const pay = new Float64Array(n);
  const start = new Float64Array(n);
  const end = new Float64Array(n);
  const tag = new Uint8Array(n);
  {
    readVarints(D.gap, start, null);
    for (let i = 1; i < n; i++) start[i] += start[i - 1];
    const tail = decodeBase64(D.tags);
    for (let i = 0; i < n; i++) tag[i] = i < D.tagFrom ? bytes[start[i]] : tail[i - D.tagFrom];
    size.fill(1);
    readVarints(D.size, size, new Set(D.sized));
    readVarints(D.pay, pay, new Set(D.paid));
    for (let i = 0; i < n; i++) {
      const next = i + size[i];
      end[i] = next < n ? start[next] : D.tailEnd[i];
    }
  }
  const parent = new Int32Array(n).fill(-1);
  const depth = new Int32Array(n);
  const childNo = new Int32Array(n);
  const kids = new Int32Array(n);
  const prevSibling = new Int32Array(n).fill(-1);
  {
    const stack = [];
    const last = new Int32Array(n).fill(-1);
    for (let i = 0; i < n; i++) {
      while (stack.length && stack[stack.length - 1] + size[stack[stack.length - 1]] <= i) stack.pop();
      if (stack.length) {
        const p = stack[stack.length - 1];
        parent[i] = p;
        depth[i] = depth[p] + 1;
        childNo[i] = kids[p]++;
        prevSibling[i] = last[p];
        last[p] = i;
      }
      stack.push(i);
    }
  }
  const open = new Set(D.open);
  const fault = D.fault;
  const faultAt = fault ? fault.offset : Infinity;
  const shown = bytes.length;
  const cells = D.length + (fault && faultAt >= D.length ? 1 : 0); // one more for "end of data"

  // One unsigned varint (seven bits a byte, low bits first) per value into `out`, or only
  // for the values whose tag is in `tags`.
  function readVarints(text, out, tags) {
    const data = decodeBase64(text);
    let at = 0;
    for (let i = 0; i < out.length; i++) {
      if (tags && !tags.has(tag[i])) continue;
      let value = 0, scale = 1, byte;
      do {
        byte = data[at++];
        value += (byte & 127) * scale;
        scale *= 128;
      } while (byte & 128);
      out[i] = value;
    }
  }

  function decodeBase64(text) {
    if (Uint8Array.fromBase64) return Uint8Array.fromBase64(text);
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  const kindOf = (i) => D.kinds[tag[i]] || `unknown tag ${tag[i]}`;
  const isContainer = (i) => /^(list|tuple|set|dict|datetime)$/.test(kindOf(i));
  const isCacheHit = (i) => D.caches[tag[i]] !== undefined;
  const utf8 = new TextDecoder("utf-8");

  function target(i) {
    const entries = D.caches[tag[i]];
    if (!entries) return -1;
    const entry = entries[pay[i]];
    return entry === undefined || entry === null ? -1 : entry;
  }

  function payloadText(i, limit) {
    const stored = pay[i];
    if (end[i] > shown) return null;
    const from = end[i] - stored;
    const text = utf8.decode(bytes.subarray(from, Math.min(end[i], from + limit * 4)));
    return text;
  }

  function clip(text, limit) {
    return text.length > limit ? text.slice(0, limit) + "…" : text;
  }

  // A short text for the value, at most `limit` characters of its content.
  function preview(i, limit = PREVIEW, seen = 0) {
    const t = tag[i];
    const kind = kindOf(i);
    if (open.has(i) && !isContainer(i)) return "";
    if (D.fixed[t] !== undefined) return D.fixed[t];
    if (D.text[i] !== undefined) {
      const text = D.text[i];
      return kind.startsWith("str") ? JSON.stringify(clip(text, limit)) : clip(text, limit);
    }
    if (isCacheHit(i)) {
      const to = target(i);
      return to >= 0 && seen < 2 ? preview(to, limit, seen + 1) : `cache entry ${pay[i]}`;
    }
    if (kind === "str") {
      const text = payloadText(i, limit);
      return text === null ? "" : JSON.stringify(clip(text, limit));
    }
    if (kind === "dict") return plural(kids[i] >> 1, "pair");
    if (kind === "list" || kind === "tuple" || kind === "set") return plural(kids[i], "item");
    return "";
  }

  function label(i) {
    const p = parent[i];
    if (p < 0) return "value";
    const k = childNo[i];
    switch (kindOf(p)) {
      case "dict":
        return k % 2 === 0 ? "key" : clip(preview(prevSibling[i], 40), 42) + ":";
      case "datetime":
        return k === 0 ? "timestamp" : kindOf(i).startsWith("str") ? "zone" : "offset";
      default:
        return `[${k}]`;
    }
  }

  // The innermost value whose bytes hold `offset`, or -1.
  function innermost(offset) {
    let lo = 0, hi = n - 1, found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (start[mid] <= offset) { found = mid; lo = mid + 1; } else hi = mid - 1;
    }
    while (found >= 0 && !(offset < end[found])) found = parent[found];
    return found;
  }

  // ------------------------------------------------------------ a list that draws rows in view

  class LazyList {
    constructor(box, draw) {
      this.box = box;
      this.draw = draw;
      this.count = 0;
      this.spacer = el("div", { class: "spacer", role: "none" });
      this.window = el("div", { class: "window", role: "none" });
      this.spacer.append(this.window);
      box.append(this.spacer);
      this.pending = false;
      box.addEventListener("scroll", () => this.schedule());
      new ResizeObserver(() => this.schedule()).observe(box);
    }
    setCount(count) {
      this.count = count;
      this.spacer.style.height = Math.min(count * ROW, MAX_PX) + "px";
      this.render();
    }
    get scaled() { return this.count * ROW > MAX_PX; }
    get inView() { return Math.max(1, Math.floor(this.box.clientHeight / ROW)); }
    first() {
      if (!this.scaled) return Math.floor(this.box.scrollTop / ROW);
      const room = MAX_PX - this.box.clientHeight;
      return Math.round((this.box.scrollTop / room) * Math.max(0, this.count - this.inView));
    }
    schedule() {
      if (this.pending) return;
      this.pending = true;
      requestAnimationFrame(() => { this.pending = false; this.render(); });
    }
    render() {
      const first = Math.max(0, Math.min(this.first(), this.count - 1));
      const last = Math.min(this.count, first + this.inView + 2);
      this.window.style.top = (this.scaled ? this.box.scrollTop : first * ROW) + "px";
      const rows = [];
      for (let r = first; r < last; r++) rows.push(this.draw(r));
      this.window.replaceChildren(...rows);
    }
    // Brings row `r` into view, a third down from the top, unless it is in view already.
    reveal(r) {
      const first = this.first();
      if (r >= first && r < first + this.inView - 1) return;
      const top = Math.max(0, r - Math.floor(this.inView / 3));
      if (!this.scaled) this.box.scrollTop = top * ROW;
      else this.box.scrollTop = (top / Math.max(1, this.count - this.inView)) * (MAX_PX - this.box.clientHeight);
      this.render();
    }
  }

  // ------------------------------------------------------------ the tree

  const treeBox = $("tree");
  const expanded = new Uint8Array(n);
  let rows = []; // values shown, in stream order, which is also the order of the rows
  let selected = -1;
  let cursor = -1; // the byte last chosen in the hex view

  const rowOf = (i) => {
    let lo = 0, hi = rows.length - 1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (rows[mid] === i) return mid;
      if (rows[mid] < i) lo = mid + 1; else hi = mid - 1;
    }
    return -1;
  };

  // The rows under value i when it unfolds: its children, each followed by its own rows
  // where it is unfolded too.
  function shownBelow(i) {
    const out = [];
    const walk = [i];
    while (walk.length) {
      const v = walk.pop();
      if (v !== i) out.push(v);
      if (v === i || expanded[v]) {
        const children = [];
        for (let c = v + 1; c < v + size[v]; c += size[c]) children.push(c);
        for (let k = children.length - 1; k >= 0; k--) walk.push(children[k]);
      }
    }
    return out;
  }

  function expand(i) {
    if (expanded[i] || size[i] <= 1) return;
    expanded[i] = 1;
    const r = rowOf(i);
    if (r < 0) return;
    rows = rows.slice(0, r + 1).concat(shownBelow(i), rows.slice(r + 1));
  }

  function collapse(i) {
    if (!expanded[i]) return;
    expanded[i] = 0;
    const r = rowOf(i);
    if (r < 0) return;
    let k = r + 1;
    while (k < rows.length && rows[k] < i + size[i]) k++;
    rows.splice(r + 1, k - r - 1);
  }

  function revealValue(i) {
    const path = [];
    for (let p = parent[i]; p >= 0; p = parent[p]) path.push(p);
    for (let k = path.length - 1; k >= 0; k--) expand(path[k]);
  }

  function drawItem(r) {
    const i = rows[r];
    const item = el("div", {
      role: "treeitem",
      id: `v${i}`,
      "aria-level": depth[i] + 1,
      "aria-selected": i === selected ? "true" : "false",
      "aria-setsize": parent[i] >= 0 ? kids[parent[i]] : 1,
      "aria-posinset": parent[i] >= 0 ? childNo[i] + 1 : 1,
      "data-value": i,
      "data-start": start[i],
      "data-end": end[i],
    });
    item.style.paddingLeft = Math.min(depth[i], 40) * 14 + 4 + "px";
    const container = size[i] > 1;
    if (container) item.setAttribute("aria-expanded", expanded[i] ? "true" : "false");
    item.append(el("span", { class: "twisty", "aria-hidden": "true", text: container ? (expanded[i] ? "▾" : "▸") : "" }));
    item.append(el("span", { class: "label", text: label(i) }));
    if (open.has(i)) item.append(el("span", { class: "broken", text: "broken" }));
    item.append(el("span", { class: "kind", text: kindOf(i) }));
    const to = target(i);
    if (to >= 0) {
      item.append(el("a", { class: "ref", href: `#v${to}`, "data-to": to, text: `→ ${preview(to, 40)} at ${start[to]}` }));
    } else {
      item.append(el("span", { class: "preview", text: preview(i) }));
    }
    item.append(el("span", { class: "range", text: `${start[i]}…${end[i]} · ${count(end[i] - start[i])} B` }));
    return item;
  }

  const treeList = new LazyList(treeBox, drawItem);

  // ------------------------------------------------------------ the hex view

  const hexBox = $("hex");
  hexBox.setAttribute("aria-rowcount", Math.ceil(cells / 16));

  function byteClass(o, sel) {
    const classes = [];
    if (o < D.offset) classes.push("outside");
    if (o > faultAt) classes.push("after");
    if (sel >= 0 && o < (sel + 1 < n ? Math.min(start[sel + 1], end[sel]) : end[sel])) classes.push("own");
    if (o === cursor) classes.push("cursor");
    return classes.join(" ");
  }

  function drawRow(r) {
    const row = el("div", { role: "row", "aria-rowindex": r + 1 });
    const base = r * 16;
    row.append(el("span", { role: "rowheader", text: hex(base, 8) }));
    let ascii = "";
    const lo = selected >= 0 ? start[selected] : -1;
    const hi = selected >= 0 ? end[selected] : -1;
    for (let o = base; o < base + 16; o++) {
      if (o >= cells) { row.append(el("span", { class: "pad", "aria-hidden": "true", text: "   " })); continue; }
      const past = o >= D.length;
      const cell = el("span", { role: "gridcell", "data-offset": o, text: past ? "EOF" : o < shown ? hex(bytes[o], 2) : "··" });
      const inside = o >= lo && o < hi;
      cell.setAttribute("aria-selected", inside ? "true" : "false");
      const classes = byteClass(o, inside ? selected : -1);
      if (classes) cell.className = classes;
      if (o === faultAt || (past && fault)) {
        cell.setAttribute("aria-invalid", "true");
        cell.setAttribute("aria-describedby", "fault");
        cell.title = fault.text;
      }
      row.append(cell);
      ascii += past || o >= shown ? " " : bytes[o] >= 32 && bytes[o] < 127 ? String.fromCharCode(bytes[o]) : ".";
    }
    row.append(el("span", { class: "ascii", "aria-hidden": "true", text: ascii }));
    return row;
  }

  const hexList = new LazyList(hexBox, drawRow);

  // ------------------------------------------------------------ selection

  function select(i, { fromBytes = false } = {}) {
    if (i < 0 || i >= n) return;
    selected = i;
    revealValue(i);
    treeList.setCount(rows.length);
    treeList.reveal(rowOf(i));
    treeBox.setAttribute("aria-activedescendant", `v${i}`);
    if (!fromBytes) {
      cursor = start[i];
      hexList.reveal(Math.floor(start[i] / 16));
    }
    hexList.render();
    showDetails(i);
  }

  function chooseByte(o) {
    cursor = o;
    const i = innermost(o);
    if (i >= 0) select(i, { fromBytes: true });
    else {
      selected = -1;
      treeBox.removeAttribute("aria-activedescendant");
      treeList.render();
      hexList.render();
      $("detail-body").replaceChildren(el("p", { class: "muted", text: `Byte ${o} belongs to no value that was read.` }));
    }
  }

  function toggle(i) {
    if (expanded[i]) collapse(i); else expand(i);
    treeList.setCount(rows.length);
  }

  function follow(i) {
    const to = target(i);
    if (to >= 0) select(to);
  }

  treeBox.addEventListener("click", (event) => {
    const link = event.target.closest("a.ref");
    if (link) {
      event.preventDefault();
      select(Number(link.dataset.to));
      treeBox.focus();
      return;
    }
    const item = event.target.closest("[role=treeitem]");
    if (!item) return;
    const i = Number(item.dataset.value);
    if (event.target.closest(".twisty")) toggle(i);
    select(i);
    treeBox.focus({ preventScroll: true });
  });
  treeBox.addEventListener("dblclick", (event) => {
    const item = event.target.closest("[role=treeitem]");
    if (item && !event.target.closest(".twisty, a")) toggle(Number(item.dataset.value));
  });

  treeBox.addEventListener("keydown", (event) => {
    if (!rows.length) return;
    const r = selected >= 0 ? rowOf(selected) : -1;
    const go = (row) => select(rows[Math.max(0, Math.min(rows.length - 1, row))]);
    const i = selected;
    switch (event.key) {
      case "ArrowDown": go(r + 1); break;
      case "ArrowUp": go(r < 0 ? 0 : r - 1); break;
      case "Home": go(0); break;
      case "End": go(rows.length - 1); break;
      case "PageDown": go(r + treeList.inView - 1); break;
      case "PageUp": go(r - treeList.inView + 1); break;
      case "ArrowRight":
        if (i < 0) go(0);
        else if (size[i] > 1 && !expanded[i]) { toggle(i); select(i); }
        else if (size[i] > 1) select(i + 1);
        break;
      case "ArrowLeft":
        if (i < 0) go(0);
        else if (expanded[i]) { toggle(i); select(i); }
        else if (parent[i] >= 0) select(parent[i]);
        break;
      case "Enter":
        if (i >= 0 && target(i) >= 0) follow(i);
        else if (i >= 0 && size[i] > 1) { toggle(i); select(i); }
        break;
      default: return;
    }
    event.preventDefault();
  });

  hexBox.addEventListener("click", (event) => {
    const cell = event.target.closest("[data-offset]");
    if (!cell) return;
    chooseByte(Number(cell.dataset.offset));
    hexBox.focus({ preventScroll: true });
  });

  hexBox.addEventListener("keydown", (event) => {
    if (!cells) return;
    const steps = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -16, ArrowDown: 16, PageUp: -16 * hexList.inView, PageDown: 16 * hexList.inView };
    let o;
    if (event.key in steps) o = (cursor < 0 ? 0 : cursor) + steps[event.key];
    else if (event.key === "Home") o = 0;
    else if (event.key === "End") o = cells - 1;
    else return;
    event.preventDefault();
    o = Math.max(0, Math.min(cells - 1, o));
    chooseByte(o);
    hexList.reveal(Math.floor(o / 16));
  });

  // ------------------------------------------------------------ details, header, figures

  function showDetails(i) {
    const rows = [
      ["kind", `${kindOf(i)} (tag ${tag[i]}, 0x${hex(tag[i], 2)})`],
      ["bytes", `${start[i]} to ${end[i]} (${count(end[i] - start[i])} bytes)`],
    ];
    if (open.has(i)) rows.push(["broken", `reading stopped inside this value, at offset ${faultAt}`]);
    if (D.textLen[i] !== undefined) rows.push(["compressed", `${count(pay[i])} bytes stored, ${count(D.textLen[i])} bytes of text`]);
    if (kindOf(i) === "str" && !open.has(i)) rows.push(["text", `${count(pay[i])} bytes of UTF-8`]);
    if (size[i] > 1) rows.push(["holds", `${count(kids[i])} values directly, ${count(size[i] - 1)} in all`]);
    const body = el("dl");
    for (const [name, value] of rows) body.append(el("dt", { text: name }), el("dd", { text: value }));
    const to = target(i);
    if (isCacheHit(i)) {
      const dd = el("dd", { text: `entry ${pay[i]} of the ${D.cacheName[tag[i]]} cache` });
      if (to >= 0) {
        dd.append(" · ", el("a", { class: "ref", href: `#v${to}`, "data-to": to, text: `go to the value at offset ${start[to]}` }));
      }
      body.append(el("dt", { text: "repeats" }), dd);
    }
    const full = to >= 0 ? preview(to, 2000) : preview(i, 2000);
    if (full) body.append(el("dt", { text: "value" }), el("dd", { text: full }));
    $("detail-body").replaceChildren(body);
  }

  $("detail-body").addEventListener("click", (event) => {
    const link = event.target.closest("a.ref");
    if (!link) return;
    event.preventDefault();
    select(Number(link.dataset.to));
  });

  function header() {
    $("file").textContent = D.file;
    const facts = [
      ["size", `${count(D.length)} bytes`],
      ["protocol byte", D.protocol === null ? "none" : `${D.protocol} (0x${hex(D.protocol, 2)})`],
      ["value at offset", String(D.offset)],
      ["values", count(D.values)],
    ];
    if (D.maxDepth) facts.push(["nesting limit", String(D.maxDepth)]);
    $("facts").replaceChildren(...facts.map(([name, value]) => el("div", {}, el("dt", { text: name }), el("dd", { text: value }))));
    const status = $("status");
    status.className = D.status.state;
    status.textContent = D.status.text;
    if (fault) {
      const note = $("fault");
      note.hidden = false;
      note.textContent = `Reading stopped at offset ${fault.offset}: ${fault.text}`;
    }
  }

  function chart() {
    const table = $("chart");
    const total = D.figures.total || 1;
    const widest = Math.max(1, ...D.figures.kinds.map((k) => k.bytes));
    table.append(el("caption", { class: "muted", text: "Bytes per kind of value; containers and datetimes count their own tag and size, their items count as their kinds." }));
    table.append(el("thead", {}, el("tr", {},
      el("th", { scope: "col", text: "kind" }), el("th", { scope: "col", text: "values" }),
      el("th", { scope: "col", text: "bytes" }), el("th", { scope: "col", text: "share" }),
      el("th", { scope: "col", class: "bar", text: "" }))));
    const body = el("tbody");
    for (const k of D.figures.kinds) {
      const bar = el("span");
      bar.style.width = (100 * k.bytes) / widest + "%";
      body.append(el("tr", {},
        el("th", { scope: "row", text: k.kind }), el("td", { text: count(k.values) }),
        el("td", { text: count(k.bytes) }), el("td", { text: ((100 * k.bytes) / total).toFixed(1) + "%" }),
        el("td", { class: "bar", "aria-hidden": "true" }, bar)));
    }
    table.append(body);
    $("figures").replaceChildren(...D.figures.lines.map((line) => el("li", { text: line })));
  }

  function limits() {
    const values = D.listed === D.values
      ? `all ${count(D.values)} values are listed`
      : `the first ${count(D.listed)} of ${count(D.values)} values are listed`;
    const shownText = shown === D.length ? `all ${count(D.length)} bytes are shown` : `the first ${count(shown)} of ${count(D.length)} bytes are shown`;
    $("limits").textContent =
      `Limits: the tree lists at most ${count(D.limits.values)} values and the hex view shows at most ` +
      `${count(D.limits.bytes)} bytes (here ${values}, ${shownText}). Both draw only the rows in view; ` +
      `a value unfolds on demand and previews keep ${PREVIEW} characters in the tree.`;
  }

  // ------------------------------------------------------------ start

  header();
  chart();
  limits();
  if (n) {
    rows = [0];
    expand(0);
  } else {
    treeBox.append(el("p", { class: "empty-note", text: "No value was read." }));
  }
  treeList.setCount(rows.length);
  hexList.setCount(Math.ceil(cells / 16));
  if (fault) {
    const broken = D.open.length ? D.open[D.open.length - 1] : -1;
    if (broken >= 0) select(broken);
    cursor = Math.min(faultAt, cells - 1);
    hexList.reveal(Math.floor(cursor / 16));
    hexList.render();
  } else if (n) {
    select(0);
  }
  document.body.dataset.ready = "true";
})();
