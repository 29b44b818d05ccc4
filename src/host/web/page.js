// The page's own script: the screen, the keys (the page's key map decides which are the
// program's), the files and the listing around the program (page.html). The build puts it
// ahead of the program's module code, in the page's one script.
(function () {
  "use strict";
  // The names and sizes are the program's own: the page asks the module for them once it
  // has started (program()); until then it shows only what its markup says.
  let kRows = 0, kColumns = 0, kFileName = "", kJournal = "", kLargest = 0, kEntries = 0;
  // The smallest text the screen is drawn in; a smaller area scrolls.
  const kSmallest = 8;
  const palette = ["#000000", "#0000AA", "#00AA00", "#00AAAA", "#AA0000", "#AA00AA", "#AA5500", "#AAAAAA",
                   "#555555", "#5555FF", "#55FF55", "#55FFFF", "#FF5555", "#FF55FF", "#FFFF55", "#FFFFFF"];
  const $ = (id) => document.getElementById(id);
  const screen = $("screen"), status = $("status"), stage = $("stage"), touchKeys = $("touch-keys");
  let glyphs = null;
  let running = false;
  let waitingForKey = false;    // the program waits for a key (and is given the next one)
  let inPlace = null;           // the file handle to write the sorted file back into
  let source = null;            // the name of the file opened, or null: the blank directory
  let breakGiven = false;       // this run was given the break key
  let writingBack = false;
  let audio = null, oscillator = null;
  let wakers = [];
  let keyBuffer = 0;            // the program's memory for a key's names
  let lastCells = null, lastCursor = [0, 0, false], lastBorder = 0;
  let lastPrompt = null;
  let swallowKeyUp = null;
  let printing = false;
  const urls = {};

  function say(text) { status.textContent = text; }

  function blank() {
    const row = " ".repeat(kColumns);
    screen.textContent = Array(kRows).fill(row).join("\n");
  }

  // One span for each run of cells in the same colours; the text is the rows joined by
  // newlines, so that #screen's text is the screen.
  function draw(cells, cursorRow, cursorColumn, cursorVisible, border) {
    if (!glyphs) return;
    lastCells = cells.slice();
    lastCursor = [cursorRow, cursorColumn, cursorVisible];
    lastBorder = border;
    const fragment = document.createDocumentFragment();
    for (let row = 0; row < kRows; ++row) {
      if (row > 0) fragment.appendChild(document.createTextNode("\n"));
      let column = 0;
      while (column < kColumns) {
        const index = row * kColumns + column;
        const attribute = cells[2 * index + 1];
        const isCursor = cursorVisible && row === cursorRow - 1 && column === cursorColumn - 1;
        let end = column + 1;
        if (!isCursor) {
          while (end < kColumns && cells[2 * (row * kColumns + end) + 1] === attribute &&
                 !(cursorVisible && row === cursorRow - 1 && end === cursorColumn - 1)) ++end;
        }
        let text = "";
        for (let c = column; c < end; ++c) text += glyphs[cells[2 * (row * kColumns + c)]];
        const span = document.createElement("span");
        span.textContent = text;
        span.style.color = palette[attribute & 15];
        span.style.backgroundColor = palette[(attribute >> 4) & 7];
        if (attribute & 128) span.className = "blink";
        if (isCursor) span.className += " cursor";
        fragment.appendChild(span);
        column = end;
      }
    }
    screen.replaceChildren(fragment);
    screen.style.backgroundColor = palette[border & 15];
  }

  // The 80x25 screen as large as its area lets it be, and never smaller than legible: an
  // area too small for that scrolls.
  function fit() {
    screen.style.fontSize = "100px";
    const width = screen.offsetWidth, height = screen.offsetHeight;
    const scale = Math.min(stage.clientWidth / width, stage.clientHeight / height);
    screen.style.fontSize = Math.max(kSmallest, Math.floor(100 * scale * 0.98 * 10) / 10) + "px";
  }
  // Whatever changes the screen's area (the window, the buttons on offer) fits it again.
  if (window.ResizeObserver) new ResizeObserver(fit).observe(stage);
  else window.addEventListener("resize", fit);

  // Sound where the browser has it; a browser without WebAudio (or one that refuses it)
  // has a silent program whose keys all still work.
  function startAudio() {
    if (audio === false) return;
    try {
      if (audio) { if (audio.state === "suspended") audio.resume().catch(() => {}); return; }
      const Context = window.AudioContext || window.webkitAudioContext;
      audio = Context ? new Context() : false;
    } catch (error) {
      audio = false;
    }
  }
  function toneStart(frequency, seconds) {
    toneStop();
    if (!audio) return;
    try {
      const gain = audio.createGain();
      gain.gain.value = 0.06;
      gain.connect(audio.destination);
      oscillator = audio.createOscillator();
      oscillator.type = "square";
      oscillator.frequency.value = frequency;
      oscillator.connect(gain);
      oscillator.start();
      oscillator.stop(audio.currentTime + seconds);
    } catch (error) {
      oscillator = null;
    }
  }
  function toneStop() {
    if (oscillator) { try { oscillator.stop(); } catch (e) {} oscillator = null; }
  }

  function today() {
    const now = new Date();
    return now.getFullYear() * 10000 + (now.getMonth() + 1) * 100 + now.getDate();
  }

  // The program's key waits. A new wait shows the keys it asks for and tells its prompt line.
  function wake() { const waiting = wakers; wakers = []; waiting.forEach((resolve) => resolve()); }
  function waitForInput(milliseconds) {
    if (!waitingForKey) { waitingForKey = true; keyWaitBegun(); }
    return new Promise((resolve) => { wakers.push(resolve); setTimeout(resolve, milliseconds); });
  }

  // What the program asks: the cursor's line, or the nearest line above it with text (a
  // question whose line the program has ended).
  function promptLine() {
    if (!lastCells || !glyphs) return "";
    for (let row = Math.min(lastCursor[0], kRows) - 1; row >= 0; --row) {
      let text = "";
      for (let column = 0; column < kColumns; ++column) text += glyphs[lastCells[2 * (row * kColumns + column)]];
      text = text.replace(/\s+/g, " ").trim();
      if (text) return text;
    }
    return "";
  }

  function keyWaitBegun() {
    const prompt = promptLine();
    if (prompt && prompt !== lastPrompt) {
      const line = document.createElement("p");
      line.textContent = prompt;
      const log = $("prompts");
      log.appendChild(line);
      while (log.childElementCount > 8) log.firstElementChild.remove();
    }
    lastPrompt = prompt;
    // The keys a prompt names as "N(ame)" are its keys; a question is answered Y or N;
    // anything else waits for any key.
    const named = Array.from(prompt.matchAll(/\b([A-Z])\(/g), (match) => match[1].toLowerCase());
    const keys = named.length > 0 ? named : /\?$/.test(prompt) ? ["y", "n"] : [" "];
    showKeys(keys);
  }

  function showKeys(keys) {
    for (const button of touchKeys.querySelectorAll("button[data-key]")) button.hidden = !keys.includes(button.dataset.key);
    touchKeys.querySelector("button[data-break]").disabled = !running;
  }

  // A touch screen gets the row of keys; a desktop keeps its look.
  const coarse = window.matchMedia ? window.matchMedia("(pointer: coarse)") : null;
  function showTouchKeys() { if (touchKeys.hidden) { touchKeys.hidden = false; fit(); } }
  if (coarse && coarse.matches) showTouchKeys();
  if (coarse && coarse.addEventListener) coarse.addEventListener("change", () => { if (coarse.matches) showTouchKeys(); });
  window.addEventListener("touchstart", showTouchKeys, { passive: true, capture: true });

  // A key for the program, by the page's key map (phonsort_key_down): true when the
  // program takes it.
  function giveKey(key, code, shift, ctrl, alt, meta) {
    if (!running || !keyBuffer) return false;
    stringToUTF8(key, keyBuffer, 64);
    stringToUTF8(code, keyBuffer + 64, 64);
    const meaning = Module._phonsort_key_down(keyBuffer, keyBuffer + 64, shift, ctrl, alt, meta);
    if (meaning === 2) breakGiven = true;
    if (meaning !== 0) { waitingForKey = false; wake(); }
    return meaning !== 0;
  }
  function giveBreak() {
    if (!running) return;
    breakGiven = true;
    Module._phonsort_break();
    waitingForKey = false;
    wake();
  }

  touchKeys.addEventListener("click", (event) => {
    const button = event.target.closest("button[data-key], button[data-break]");
    if (!button) return;
    startAudio();
    if (button.hasAttribute("data-break")) giveBreak();
    else giveKey(button.dataset.key, button.dataset.key === " " ? "Space" : "Key" + button.dataset.key.toUpperCase(),
                 false, false, false, false);
  });

  // The system's keyboard, for keys the row has not: a hidden input takes its text, which
  // a phone's keyboard gives as input rather than as keys, and feeds it to the program.
  $("keyboard").addEventListener("click", () => $("type-in").focus());
  $("type-in").addEventListener("input", (event) => {
    const input = event.target;
    for (const character of input.value) giveKey(character, "", false, false, false, false);
    input.value = "";
  });

  function fileBytes(name) {
    const data = Module._phonsort_file_data(name), length = Module._phonsort_file_length(name);
    return HEAPU8.slice(data, data + length);
  }
  function withName(name, action) {
    const bytes = new TextEncoder().encode(name + "\0");
    const pointer = Module._malloc(bytes.length);
    HEAPU8.set(bytes, pointer);
    try { return action(pointer); } finally { Module._free(pointer); }
  }
  const fileChanged = () => withName(kFileName, (name) => Module._phonsort_file_changed(name) !== 0);

  function offer(id, name, bytes, text) {
    const link = $(id);
    if (urls[id]) URL.revokeObjectURL(urls[id]);
    urls[id] = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
    link.href = urls[id];
    link.download = name;
    link.textContent = text;
    link.hidden = false;
  }
  function withdraw(id) {
    const link = $(id);
    if (urls[id]) URL.revokeObjectURL(urls[id]);
    delete urls[id];
    link.removeAttribute("href");
    link.removeAttribute("download");
    link.hidden = true;
  }
  const blankName = () => "blank " + kFileName;
  function noFileLine() {
    return "No file opened: N and T sort an empty directory of " + kEntries + " blank entries, as phonsort does in a folder without " +
           kFileName + ". Open your " + kFileName + " (or drop it here) to sort it.";
  }

  let listing = new Uint8Array(0);

  // The run is over (its main has returned): the page offers what it left and says what
  // became of the file.
  async function runEnded() {
    running = false;
    waitingForKey = false;
    wake();
    $("run-again").hidden = false;
    $("break").disabled = true;
    showKeys([]);
    // The last frame without its cursor: nothing waits for a key now.
    if (lastCells) draw(lastCells, lastCursor[0], lastCursor[1], false, lastBorder);
    const data = Module._phonsort_listing_data(), length = Module._phonsort_listing_length();
    listing = HEAPU8.slice(data, data + length);
    if (listing.length > 0) {
      offer("save-listing", "LISTING.PRN", listing, "Save LISTING.PRN");
      $("print").hidden = false;
    }
    const state = withName(kFileName, (name) => ({
      exists: Module._phonsort_file_exists(name) !== 0,
      changed: Module._phonsort_file_changed(name) !== 0,
      bytes: fileBytes(name),
    }));
    const halfDone = withName(kJournal, (name) => Module._phonsort_file_exists(name) !== 0);
    const what = source === null ? "the " + blankName() : source;
    const again = " Run again starts phonsort again.";
    if (halfDone) {
      say("The run was stopped in the middle of rewriting " + kFileName + ", so the file is not offered, and " + what +
          " is as it was. Run again puts it back as it was.");
      return;
    }
    if (!state.exists || !state.changed) {
      const how = breakGiven ? "The run was stopped with Break" : "The run ended without sorting";
      say(how + (listing.length > 0 ? "; the listing is ready" : "") + ": " + (source === null ? "no file was opened." :
          what + " is unchanged" + (inPlace ? " on your disk." : ".")) + again);
      return;
    }
    offer("save-directory", kFileName, state.bytes, source === null ? "Save " + blankName() : "Save " + kFileName);
    const listed = (listing.length > 0 ? " The listing is ready." : "") +
                   (breakGiven ? " The run was stopped with Break after its sort." : "");
    if (source === null) {
      say("The sorted " + blankName() + " (" + kEntries + " empty entries, not a file of yours) is ready to save." + listed + again);
      return;
    }
    if (!inPlace) {
      say("The sorted " + kFileName + " is ready to save: Save " + kFileName + " downloads it; " + source +
          " on your disk is unchanged until you save over it." + listed + again);
      return;
    }
    writingBack = true;
    try {
      const writable = await inPlace.createWritable();
      try {
        await writable.write(state.bytes);
        await writable.close();
      } catch (error) {
        await writable.abort().catch(() => {});
        throw error;
      }
      say("The sorted directory was written back to " + inPlace.name + " in place." + listed + again);
    } catch (error) {
      say("Could not write back to " + inPlace.name + " (" + error.message + "); it is as it was. " +
          "Save " + kFileName + " gives the sorted file.");
    } finally {
      writingBack = false;
    }
  }

  $("save-directory").addEventListener("click", () => {
    say((source === null ? "The sorted " + blankName() : "The sorted " + kFileName) +
        " was handed to the browser's downloads" + (inPlace ? ", besides being written back in place." : "."));
  });

  // A run: its main returns as soon as the program first waits, and again, in the end,
  // from inside the browser's turn that woke it. The stack it had at the start is put back
  // then, with the run's argument strings that callMain leaves on it.
  function startRun() {
    running = true;
    waitingForKey = false;
    breakGiven = false;
    lastPrompt = null;
    $("prompts").replaceChildren();
    ["save-directory", "save-listing"].forEach(withdraw);
    $("print").hidden = true;
    $("run-again").hidden = true;
    $("break").disabled = false;
    showKeys([]);
    if (source === null) say(noFileLine());
    Module._phonsort_mark_unchanged();
    const stack = stackSave();
    const ended = () => { stackRestore(stack); runEnded(); };
    Module.callMain([]);
    if (Asyncify.currData) Asyncify.whenDone().then(ended, ended);
    else ended();
  }

  // Told before the file is read: a file of gigabytes is not read into the page at all.
  function tooLarge(file) {
    if (file.size <= kLargest) return false;
    say(file.name + " is too large for a dialing directory (" + file.size + " bytes).");
    return true;
  }

  // A file is refused once the run has begun on the one it has: what it sorts is offered
  // when it has ended, and a file put in now would take the place of the sorted one.
  function refusedWhileRunning(name) {
    if (!running) return false;
    const inUse = Module._phonsort_file_in_use() !== 0 || Module._phonsort_files_open() !== 0;
    if (!inUse) return false;
    say(name + " was not opened: the run has " + kFileName + " open; open the file again once it has ended and its results are offered.");
    return true;
  }

  function load(bytes, name) {
    if (refusedWhileRunning(name)) return false;
    const pointer = Module._malloc(Math.max(1, bytes.length));
    HEAPU8.set(bytes, pointer);
    withName(kFileName, (file) => Module._phonsort_put_file(file, pointer, bytes.length));
    Module._free(pointer);
    source = name;
    say("Opened " + name + " (" + bytes.length + " bytes)" + (inPlace ? "; the sorted file is written back into it." : "."));
    if (!running) startRun();
    screen.focus();
    return true;
  }

  // A file from Open or from a drop: a copy, whose sorted file is offered for saving.
  async function openCopy(file) {
    if (!glyphs || tooLarge(file) || refusedWhileRunning(file.name)) return;
    const held = inPlace;
    inPlace = null;
    if (!load(new Uint8Array(await file.arrayBuffer()), file.name)) inPlace = held;
  }

  $("open").addEventListener("change", (event) => {
    const file = event.target.files[0];
    event.target.value = "";
    if (file) openCopy(file);
  });

  const carriesFiles = (event) => event.dataTransfer && Array.from(event.dataTransfer.types || []).includes("Files");
  document.addEventListener("dragover", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
  });
  document.addEventListener("drop", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    const files = event.dataTransfer.files;
    if (files.length !== 1) { say("Drop one file, your " + kFileName + "; " + files.length + " were dropped."); return; }
    openCopy(files[0]);
  });

  if (typeof window.showOpenFilePicker === "function") {
    $("open-in-place").hidden = false;
    $("open-in-place").addEventListener("click", async () => {
      if (refusedWhileRunning("The file")) return;
      let handle;
      try {
        [handle] = await window.showOpenFilePicker({ multiple: false });
        if (await handle.requestPermission({ mode: "readwrite" }) !== "granted") {
          say("The browser was not allowed to write " + handle.name + "; open it with Open " + kFileName + "… and save the result.");
          return;
        }
      } catch (error) {
        if (error.name !== "AbortError") say("Could not open the file: " + error.message);
        return;
      }
      const file = await handle.getFile();
      if (tooLarge(file)) return;
      const held = inPlace;
      inPlace = handle;
      if (!load(new Uint8Array(await file.arrayBuffer()), file.name)) inPlace = held;
    });
  }

  // Closing the page before the sorted file is written back in place loses the sort.
  window.addEventListener("beforeunload", (event) => {
    if (!inPlace || !(writingBack || running && fileChanged())) return;
    event.preventDefault();
    event.returnValue = "";
  });

  $("run-again").addEventListener("click", () => { if (!running) { startRun(); screen.focus(); } });
  $("break").addEventListener("click", () => { giveBreak(); screen.focus(); });

  // The listing as the browser prints it: code page 437 in Unicode, a sheet at each form
  // feed. One dialog for one click: the second click of a double click, or a click while
  // the dialog is open, prints nothing more.
  $("print").addEventListener("click", (event) => {
    if (printing || event.detail > 1) return;
    printing = true;
    const view = $("print-view");
    view.replaceChildren();
    let page = "";
    const sheet = () => { const pre = document.createElement("pre"); pre.textContent = page; view.appendChild(pre); page = ""; };
    for (const byte of listing) {
      if (byte === 0x0C) sheet();
      else if (byte === 0x0A) page += "\n";
      else if (byte >= 0x20) page += glyphs[byte];
    }
    if (page.replace(/\n/g, "") !== "") sheet();
    try {
      window.print();
    } finally {
      setTimeout(() => { printing = false; }, 500);
    }
  });

  const isControl = (target) => target instanceof HTMLButtonElement || target instanceof HTMLInputElement ||
                                target instanceof HTMLAnchorElement || target instanceof HTMLElement && target.tagName === "SUMMARY";
  const inDialog = (target) => target instanceof Element && target.closest("dialog[open]") !== null;

  window.addEventListener("keydown", (event) => {
    const target = event.target;
    // Tab moves between the page's buttons; the program has no use for it.
    if (event.key === "Tab" || inDialog(target)) return;
    // A phone's keyboard names no key while it composes text: its input event gives it.
    if (event.key === "Unidentified" || event.key === "Process" || event.isComposing) return;
    const activates = event.key === "Enter" || event.key === " ";
    // Space and Enter press the focused control, but for a program that waits for a key.
    if (isControl(target) && activates && !(running && waitingForKey)) return;
    startAudio();
    if (!running) {
      if (!isControl(target) && !event.ctrlKey && !event.altKey && !event.metaKey && event.key.length === 1)
        say("The run has ended: Run again starts phonsort again.");
      return;
    }
    if (giveKey(event.key, event.code, event.shiftKey, event.ctrlKey, event.altKey, event.metaKey)) {
      event.preventDefault();
      if (activates) swallowKeyUp = event.key;
    }
  }, true);
  window.addEventListener("keyup", (event) => {
    if (swallowKeyUp !== null && event.key === swallowKeyUp) { swallowKeyUp = null; event.preventDefault(); }
  }, true);
  window.addEventListener("pointerdown", startAudio, true);

  // What the program says of itself: names and sizes, and its glyphs.
  function program() {
    const text = (pointer) => UTF8ToString(pointer);
    kRows = Module._phonsort_screen_rows();
    kColumns = Module._phonsort_screen_columns();
    kFileName = text(Module._phonsort_directory_name());
    kJournal = text(Module._phonsort_journal_name());
    kLargest = Module._phonsort_largest_file();
    kEntries = Module._phonsort_entries();
    $("open-label").textContent = "Open " + kFileName + "…";
    keyBuffer = Module._malloc(128);
    glyphs = [];
    for (let code = 0; code < 256; ++code) glyphs.push(text(Module._phonsort_glyph(code)));
  }

  // The module's settings, read as it starts, after this script (given to the build with
  // --pre-js, ahead of the module's own code).
  Object.assign(Module, {
    page: { draw, toneStart, toneStop, today, waitForInput },
    noInitialRun: true,
    // The program is inlined in this page; it is decoded here rather than fetched, since
    // the page may fetch nothing.
    instantiateWasm: (imports, receive) => {
      WebAssembly.instantiate(tryParseAsDataURI(wasmBinaryFile), imports)
        .then((result) => receive(result.instance, result.module))
        .catch((error) => say("The program could not start in this browser: " + error));
      return {};
    },
    onAbort: (what) => {
      running = false;
      $("break").disabled = true;
      say("The program stopped unexpectedly (" + what + "); reload the page to start it again. No file was written.");
    },
    print: (text) => console.log(text),
    printErr: (text) => console.warn(text),
    onRuntimeInitialized: () => {
      program();
      blank();
      fit();
      startRun();
    },
  });
})();
