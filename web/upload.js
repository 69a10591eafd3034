// The page's script. The served page is a bare form; this script adds what it
// needs at run time: a layout for phones, several files at once with a
// progress bar, a way to cancel and to retry, results in words, dropping files
// onto the page, and the library of books on the device. Written in plain ES5
// with jQuery so that the e-reader's own older browser runs it too. Every text
// that comes from the device or from a file name goes in as text, never as
// markup.
(function () {
  'use strict';

  // Phones lay out a page without a viewport 980 px wide and shrink it.
  (function () {
    var head = document.getElementsByTagName('head')[0];
    var metas = head ? head.getElementsByTagName('meta') : [];
    for (var i = 0; i < metas.length; i++) {
      if (metas[i].getAttribute('name') === 'viewport') return;
    }
    if (!head) return;
    var meta = document.createElement('meta');
    meta.setAttribute('name', 'viewport');
    meta.setAttribute('content', 'width=device-width, initial-scale=1');
    head.appendChild(meta);
  })();
  document.documentElement.setAttribute('lang', 'en');

  var queue = [];
  var current = null;
  var space = { free: null, total: null };
  var refreshing = false;
  var refreshAgain = false;

  // ---- words --------------------------------------------------------------

  var MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

  function baseName(path) {
    var i = path.lastIndexOf('/');
    return i < 0 ? path : path.substring(i + 1);
  }

  // "1.204s", "350.2ms", "1m2.5s", "850µs" to seconds.
  function parseDuration(text) {
    var re = /(\d+(?:\.\d+)?)(h|ms|m|s|\u00b5s|us|ns)/g;
    var scale = { h: 3600, m: 60, s: 1, ms: 1e-3, '\u00b5s': 1e-6, us: 1e-6, ns: 1e-9 };
    var total = 0;
    var m;
    while ((m = re.exec(text)) !== null) total += parseFloat(m[1]) * scale[m[2]];
    return total;
  }

  function trimZeros(s) {
    return s.indexOf('.') < 0 ? s : s.replace(/0+$/, '').replace(/\.$/, '');
  }

  function seconds(s) {
    if (s >= 60) {
      var min = Math.floor(s / 60);
      return min + ' min ' + Math.round(s - min * 60) + ' s';
    }
    if (s >= 10) return Math.round(s) + ' s';
    if (s >= 1) return trimZeros(s.toFixed(1)) + ' s';
    if (s >= 0.01) return trimZeros(s.toFixed(2)) + ' s';
    return 'under 0.01 s';
  }

  function bytes(n) {
    if (n < 1000) return n + ' B';
    var units = ['KB', 'MB', 'GB', 'TB'];
    var i = -1;
    do {
      n /= 1000;
      i++;
    } while (n >= 1000 && i < units.length - 1);
    return (n >= 100 ? Math.round(n) : trimZeros(n.toFixed(1))) + ' ' + units[i];
  }

  // "2024-05-01T12:34:56Z" as a local date, without relying on Date.parse.
  function day(rfc3339) {
    var m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)/.exec(rfc3339 || '');
    if (!m) return '';
    var d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
    return d.getDate() + ' ' + MONTHS[d.getMonth()] + ' ' + d.getFullYear();
  }

  // The cause of an "Error: (...)" line in plain words, and whether the file
  // was stored all the same (a failed conversion keeps the upload).
  var CAUSES = [
    [/not enough free space|no space left on device|disk quota/i, 'There is not enough free space on the e-reader.'],
    [/^zip: /, 'It is not a valid EPUB: it is not a zip archive.', true],
    [/^(read source EPUB|write output|transform|convert)/i, 'Its contents could not be converted.', true],
    [/unexpected EOF|sent nothing for too long/, 'The upload was cut off before the whole file arrived.'],
    [/no such file or directory/, 'The book folder is missing on the e-reader.'],
    [/permission denied|read-only file system|operation not permitted/,
      'The e-reader does not allow books to be written there.'],
    [/file name too long|invalid file name/, 'The e-reader cannot store a file under this name.'],
    [/multipart|Content-Type|no such file$/, 'The browser sent something the e-reader could not read as a book.']
  ];

  function plainCause(cause) {
    for (var i = 0; i < CAUSES.length; i++) {
      if (CAUSES[i][0].test(cause)) return { words: CAUSES[i][1], stored: !!CAUSES[i][2] };
    }
    return { words: 'Something went wrong on the e-reader.', stored: false };
  }

  // The answer line of an upload, read back as a person would say it.
  function describeAnswer(answer, sentName) {
    var ok = /^Uploading \((.*)\) is successful, saveFile\(([^)]*)\), convertFile\(([^)]*)\)$/.exec(answer);
    if (ok) {
      var stored = baseName(ok[1]);
      var lines = [];
      if (/\.kepub\.epub$/.test(stored) && !/\.kepub\.epub$/.test(sentName)) {
        lines.push('Saved ' + sentName + ' (' + seconds(parseDuration(ok[2])) + ')');
        lines.push('Converted to ' + stored + ' (' + seconds(parseDuration(ok[3])) + ')');
      } else {
        lines.push('Saved ' + stored + ' (' + seconds(parseDuration(ok[2])) + ')');
      }
      return { ok: true, lines: lines };
    }
    var err = /^Error: \(([\s\S]*)\)$/.exec(answer);
    var cause = plainCause(err ? err[1] : answer);
    var head = cause.stored ? 'Saved ' + sentName + ', but could not convert it.' : 'Could not save ' + sentName + '.';
    return { ok: false, lines: [head, cause.words], detail: answer };
  }

  function requestFailure(xhr) {
    if (xhr.statusText === 'abort') return { cancelled: true };
    if (xhr.status === 0) {
      return { text: 'The e-reader could not be reached. Check that it is on and on the same network, then try again.',
        detail: 'no answer' };
    }
    return { text: 'The e-reader answered with an error (' + xhr.status + ').',
      detail: xhr.status + ' ' + (xhr.statusText || '') + ' ' + (xhr.responseText || '') };
  }

  // ---- small pieces -------------------------------------------------------

  function announce(text) {
    // Emptied first, so that the same words twice are still read out.
    var $live = $('#announce');
    $live.text('');
    setTimeout(function () { $live.text(text); }, 50);
  }

  function button(label, cls) {
    return $('<button type="button"></button>').addClass('btn ' + (cls || '')).text(label);
  }

  // A detail behind a button: the text is there, shown on request.
  function detailToggle(detail) {
    var $box = $('<div class="detail"></div>').text(detail).hide();
    var $btn = button('Show details', 'btn-small btn-detail').attr('aria-expanded', 'false');
    $btn.on('click', function () {
      var open = $btn.attr('aria-expanded') !== 'true';
      $btn.attr('aria-expanded', open ? 'true' : 'false').text(open ? 'Hide details' : 'Show details');
      if (open) { $box.show(); } else { $box.hide(); }
    });
    return $('<div class="detail-wrap"></div>').append($btn, $box);
  }

  function api(method, path, done) {
    return $.ajax({
      url: '/api/' + path,
      type: method,
      dataType: 'json',
      cache: false,
      // Changes need this header; a form on another site cannot send it.
      headers: method === 'GET' ? {} : { 'X-Requested-With': 'dropquay' }
    }).done(function (data) {
      done(null, data);
    }).fail(function (xhr) {
      var message = '';
      try { message = JSON.parse(xhr.responseText).error || ''; } catch (ignore) {}
      done({ status: xhr.status, message: message || (xhr.status ? String(xhr.status) : 'no answer') });
    });
  }

  // ---- layout -------------------------------------------------------------

  function setup() {
    var $form = $('form').first();
    var $input = $('#upload-file');
    $input.attr('multiple', 'multiple');
    // The served label is not tied to its box; tied, the whole text is a
    // touch target, not just the small box.
    $('.converted-level').attr('for', 'upload-converted');
    $('#upload-btn').attr('value', 'Send to e-reader');

    var $main = $('<div class="layout" role="main"></div>');
    var $send = $('<div class="panel send-panel" role="region" aria-labelledby="send-title"></div>');
    $form.before($main);
    $main.append($send);
    $send.append($('<h1 id="send-title" class="page-title"></h1>').text('Send books to your e-reader'));
    $send.append($form);
    $input.before($('<label for="upload-file" class="file-label"></label>').text('Books to send'));

    var $zone = $('<div id="drop-zone" class="drop-zone" role="button" tabindex="0"></div>')
      .text('Drop books here, or press to choose them');
    $input.after($zone);
    $zone.on('click', function () { document.getElementById('upload-file').click(); });
    $zone.on('keydown', function (e) {
      if (e.which === 13 || e.which === 32) {
        e.preventDefault();
        document.getElementById('upload-file').click();
      }
    });
    $('#upload-result').attr('aria-label', 'Uploads');
    $('body').append($('<div id="announce" class="visually-hidden" aria-live="polite" role="status"></div>'));

    $main.append(buildLibrary());
    setupDrop();
    refreshLibrary();
  }

  function setupDrop() {
    // Dropping works on the whole page, so a small target is never missed.
    var depth = 0;
    $(document).on('dragenter', function (e) {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth++;
      $('body').addClass('dragging');
    }).on('dragover', function (e) {
      if (!hasFiles(e)) return;
      e.preventDefault();
      e.originalEvent.dataTransfer.dropEffect = 'copy';
    }).on('dragleave', function (e) {
      if (!hasFiles(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) $('body').removeClass('dragging');
    }).on('drop', function (e) {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth = 0;
      $('body').removeClass('dragging');
      enqueue(e.originalEvent.dataTransfer.files);
    });
  }

  function hasFiles(e) {
    var dt = e.originalEvent && e.originalEvent.dataTransfer;
    if (!dt || !dt.types) return false;
    for (var i = 0; i < dt.types.length; i++) {
      if (dt.types[i] === 'Files') return true;
    }
    return false;
  }

  // ---- uploads ------------------------------------------------------------

  function $result() { return $('#upload-result'); }

  // Called as the file picker opens: results of a finished batch make way.
  window.selectFile = function () {
    if (!current && !queue.length) $result().find('.upload-item.done').remove();
    $result().find('.upload-note').remove();
  };

  window.uploadFile = function () {
    var input = document.getElementById('upload-file');
    var files = input && input.files ? input.files : [];
    if (!files.length) {
      note('Choose one or more books first.');
      return;
    }
    enqueue(files);
    // The same files may be picked again later.
    try { input.value = ''; } catch (ignore) {}
  };

  function note(text) {
    $result().find('.upload-note').remove();
    $result().append($('<div class="upload-note" role="alert"></div>').text(text));
  }

  function enqueue(files) {
    $result().find('.upload-note').remove();
    var converted = $('#upload-converted').is(':checked');
    for (var i = 0; i < files.length; i++) {
      var job = { file: files[i], converted: converted, xhr: null };
      job.$item = addItem(job);
      queue.push(job);
    }
    next();
  }

  function addItem(job) {
    var $item = $('<div class="upload-item"></div>');
    $item.append($('<div class="upload-name"></div>').text(job.file.name));
    $item.append($('<progress class="upload-progress" max="100" value="0"></progress>'));
    $item.append($('<div class="upload-lines"></div>'));
    $item.append($('<div class="actions"></div>'));
    $result().append($item);
    return $item;
  }

  function setItem(job, state, lines, detail) {
    var $item = job.$item;
    $item.removeClass('waiting sending done ok failed').addClass(state);
    var $lines = $item.find('.upload-lines').empty();
    for (var i = 0; i < lines.length; i++) $lines.append($('<div class="upload-line"></div>').text(lines[i]));
    var $actions = $item.find('.actions').empty();
    $item.find('.detail-wrap').remove();
    if (state === 'waiting' || state === 'sending') {
      $actions.append(button('Cancel', 'btn-small').attr('aria-label', 'Cancel ' + job.file.name)
        .on('click', function () { cancel(job); }));
    } else if (/failed/.test(state)) {
      $actions.append(button('Try again', 'btn-small').attr('aria-label', 'Try again: ' + job.file.name)
        .on('click', function () { retry(job); }));
      if (detail) $item.append(detailToggle(detail));
    }
  }

  function next() {
    if (current) return;
    var job = queue.shift();
    if (!job) return;
    current = job;
    send(job, function () {
      current = null;
      refreshLibrary();
      next();
    });
  }

  function cancel(job) {
    if (job === current && job.xhr) {
      job.xhr.abort();
      return;
    }
    for (var i = 0; i < queue.length; i++) {
      if (queue[i] === job) queue.splice(i, 1);
    }
    setItem(job, 'done failed', ['Cancelled. Nothing was sent.']);
    announce('Cancelled ' + job.file.name);
  }

  function retry(job) {
    job.$item.find('.upload-progress').val(0);
    queue.push(job);
    setItem(job, 'waiting', ['Waiting\u2026']);
    next();
  }

  function send(job, done) {
    var $bar = job.$item.find('.upload-progress');
    var name = job.file.name;
    if (space.free !== null && job.file.size > space.free) {
      var text = 'Not sent: ' + name + ' needs ' + bytes(job.file.size) + ', and the e-reader has ' +
        bytes(space.free) + ' free.';
      setItem(job, 'done failed', [text]);
      announce(text);
      done();
      return;
    }
    setItem(job, 'sending', ['Sending\u2026']);

    var form = new FormData();
    form.append('upload-file', job.file);
    if (job.converted) form.append('upload-converted', '1');

    job.xhr = $.ajax({
      url: '/upload',
      type: 'POST',
      data: form,
      processData: false,
      contentType: false,
      dataType: 'text',
      xhr: function () {
        var xhr = $.ajaxSettings.xhr();
        if (xhr.upload) {
          xhr.upload.addEventListener('progress', function (e) {
            if (!e.lengthComputable || e.total <= 0) return;
            var pct = Math.round(e.loaded * 100 / e.total);
            $bar.val(pct);
            // Browsers without progress bars still show how far it got.
            job.$item.find('.upload-line').first().text('Sending\u2026 ' + pct + '%');
          }, false);
          xhr.upload.addEventListener('load', function () {
            $bar.val(100);
            job.$item.find('.upload-line').first().text(job.converted ? 'Saving and converting\u2026' : 'Saving\u2026');
          }, false);
        }
        return xhr;
      }
    }).done(function (answer) {
      $bar.val(100);
      var said = describeAnswer(answer, name);
      if (said.ok) {
        setItem(job, 'done ok', said.lines);
        announce(said.lines.join('. '));
      } else {
        setItem(job, 'done failed', said.lines, said.detail);
        announce(said.lines.join(' '));
      }
    }).fail(function (xhr) {
      var f = requestFailure(xhr);
      if (f.cancelled) {
        setItem(job, 'done failed', ['Cancelled. Nothing was saved.']);
        announce('Cancelled ' + name);
      } else {
        setItem(job, 'done failed', ['Could not send ' + name + '.', f.text], f.detail);
        announce('Could not send ' + name + '. ' + f.text);
      }
    }).always(function () {
      job.xhr = null;
      done();
    });
  }

  // ---- the library --------------------------------------------------------

  function buildLibrary() {
    var $lib = $('<div id="library" class="panel library" role="region" aria-labelledby="library-title"></div>');
    var $head = $('<div class="library-head"></div>');
    $head.append($('<h2 id="library-title"></h2>').text('On your e-reader'));
    $head.append(button('Refresh', 'btn-small library-refresh').attr('aria-label', 'Refresh the list of books')
      .on('click', function () { refreshLibrary(); }));
    $lib.append($head);
    $lib.append($('<p class="library-space"></p>'));
    $lib.append($('<p class="library-message"></p>'));
    $lib.append($('<p class="library-status"></p>').text('Loading the books\u2026'));
    $lib.append($('<ul class="library-list"></ul>').attr('aria-label', 'Books on the e-reader'));
    return $lib;
  }

  function refreshLibrary() {
    if (refreshing) {
      refreshAgain = true;
      return;
    }
    refreshing = true;
    api('GET', 'books', function (err, data) {
      refreshing = false;
      var $status = $('#library .library-status');
      if (err) {
        $status.text('The list of books could not be loaded (' + err.message + ').').show();
      } else {
        space.free = typeof data.free === 'number' ? data.free : null;
        space.total = typeof data.total === 'number' ? data.total : null;
        $('#library .library-space').text(space.free === null ? '' :
          bytes(space.free) + ' free of ' + bytes(space.total));
        renderBooks(data.books || []);
        if (data.books && data.books.length) {
          $status.text('').hide();
        } else {
          $status.text('No books yet.').show();
        }
      }
      if (refreshAgain) {
        refreshAgain = false;
        refreshLibrary();
      }
    });
  }

  function kindLabel(kind) {
    if (kind === 'kepub') return 'KEPUB';
    if (kind === 'epub') return 'EPUB';
    return 'File';
  }

  function bookPath(book) { return 'books/' + encodeURIComponent(book.name); }

  function renderBooks(books) {
    var $list = $('#library .library-list').empty();
    for (var i = 0; i < books.length; i++) $list.append(bookItem(books[i]));
  }

  function bookItem(book) {
    var label = book.title || book.name;
    var $li = $('<li class="book"></li>');
    if (book.cover) {
      $li.append($('<img class="book-cover" alt="">')
        .attr('src', '/api/' + bookPath(book) + '/cover?v=' + encodeURIComponent(book.modified + '-' + book.size)));
    } else {
      $li.append($('<div class="book-cover book-cover-none" aria-hidden="true"></div>').text(kindLabel(book.kind)));
    }
    var $text = $('<div class="book-text"></div>');
    $text.append($('<div class="book-title"></div>').text(label));
    if (book.authors && book.authors.length) $text.append($('<div class="book-authors"></div>').text(book.authors.join(', ')));
    if (book.title) $text.append($('<div class="book-file"></div>').text(book.name));
    $text.append($('<div class="book-meta"></div>')
      .text(kindLabel(book.kind) + ' \u00b7 ' + bytes(book.size) + ' \u00b7 ' + day(book.modified)));
    var $actions = $('<div class="actions"></div>');
    $text.append($actions, $('<div class="book-note"></div>'));
    $li.append($text);
    showActions($li, book, label);
    return $li;
  }

  function showActions($li, book, label) {
    var $actions = $li.find('.actions').empty();
    $actions.append($('<a class="btn btn-small" download></a>').attr('href', '/api/' + bookPath(book))
      .attr('aria-label', 'Download ' + label).text('Download'));
    if (book.kind === 'epub') {
      $actions.append(button('Convert to KEPUB', 'btn-small').attr('aria-label', 'Convert to KEPUB: ' + label)
        .on('click', function () { convertBook($li, book, label, $(this)); }));
    }
    $actions.append(button('Delete', 'btn-small').attr('aria-label', 'Delete ' + label)
      .on('click', function () { confirmDelete($li, book, label); }));
  }

  function bookNote($li, lines, detail) {
    var $note = $li.find('.book-note').empty();
    for (var i = 0; i < lines.length; i++) $note.append($('<div></div>').text(lines[i]));
    if (detail) $note.append(detailToggle(detail));
  }

  function confirmDelete($li, book, label) {
    var $actions = $li.find('.actions').empty();
    var $ask = $('<div class="confirm" role="group"></div>').text('Delete ' + book.name + ' from the e-reader?');
    var $yes = button('Yes, delete', 'btn-small btn-strong');
    var $no = button('Keep it', 'btn-small');
    $ask.attr('aria-label', 'Delete ' + book.name + '?');
    $actions.append($ask, $yes, $no);
    $no.on('click', function () {
      showActions($li, book, label);
      $li.find('.actions .btn').last().focus();
    });
    $yes.on('click', function () {
      $yes.prop('disabled', true);
      api('DELETE', bookPath(book), function (err) {
        if (err && err.status !== 404) {
          showActions($li, book, label);
          bookNote($li, ['Could not delete it.'], err.message);
          return;
        }
        $('#library .library-message').text('Deleted ' + book.name);
        announce('Deleted ' + book.name);
        $('#library-title').attr('tabindex', '-1').focus();
        refreshLibrary();
      });
    });
    $no.focus();
  }

  function convertBook($li, book, label, $btn) {
    $btn.prop('disabled', true).text('Converting\u2026');
    bookNote($li, []);
    var started = new Date().getTime();
    api('POST', bookPath(book) + '/convert', function (err, data) {
      if (err) {
        $btn.prop('disabled', false).text('Convert to KEPUB');
        var words = err.status === 422 ? plainCause(err.message).words : 'The e-reader answered with an error.';
        bookNote($li, ['Could not convert it.', words], err.message);
        announce('Could not convert ' + book.name + '. ' + words);
        return;
      }
      var text = 'Converted to ' + data.name + ' (' + seconds((new Date().getTime() - started) / 1000) + ')';
      $('#library .library-message').text(text);
      announce(text);
      refreshLibrary();
    });
  }

  $(setup);
})();
