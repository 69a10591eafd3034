// The page's upload script. The served page is a bare form; this script adds
// what it needs at run time: several files at once, a progress bar and an
// answer line per file, dropping files onto the page, and a clear message
// when the e-reader cannot be reached. Written in plain ES5 so that the
// e-reader's own older browser runs it too.
(function () {
  'use strict';

  var queue = [];
  var busy = false;

  function $result() { return $('#upload-result'); }

  function setup() {
    var $input = $('#upload-file');
    $input.attr('multiple', 'multiple');
    // The served label is not tied to its box; tied, the whole text is a
    // touch target on a phone or the e-reader, not just the small box.
    $('.converted-level').attr('for', 'upload-converted');

    var $zone = $('<div id="drop-zone" class="drop-zone" role="note"></div>')
      .text('Or drop books anywhere on this page');
    $('form').first().prepend($('<h1 class="page-title"></h1>').text('Send books to your e-reader'));
    $input.after($zone);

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

  // Called as the file picker opens: results of a finished batch make way.
  window.selectFile = function () {
    if (!busy) $result().find('.upload-item.done').remove();
    $result().find('.upload-note').remove();
  };

  window.uploadFile = function () {
    var input = document.getElementById('upload-file');
    var files = input && input.files ? input.files : [];
    if (!files.length) {
      note('Choose one or more files first.');
      return;
    }
    enqueue(files);
    // The same files may be picked again later.
    try { input.value = ''; } catch (ignore) {}
  };

  function note(text) {
    $result().find('.upload-note').remove();
    $result().append($('<div class="upload-note"></div>').text(text));
  }

  function enqueue(files) {
    $result().find('.upload-note').remove();
    var converted = $('#upload-converted').is(':checked');
    for (var i = 0; i < files.length; i++) {
      queue.push({ file: files[i], converted: converted, $item: addItem(files[i]) });
    }
    next();
  }

  function addItem(file) {
    var $item = $('<div class="upload-item waiting"></div>');
    $item.append($('<div class="upload-name"></div>').text(file.name));
    $item.append($('<progress class="upload-progress" max="100" value="0"></progress>'));
    $item.append($('<div class="upload-line"></div>').text('Waiting…'));
    $result().append($item);
    return $item;
  }

  function next() {
    if (busy) return;
    var job = queue.shift();
    if (!job) {
      $('#upload-btn').prop('disabled', false);
      return;
    }
    busy = true;
    $('#upload-btn').prop('disabled', true);
    send(job, function () {
      busy = false;
      next();
    });
  }

  function send(job, done) {
    var $item = job.$item;
    var $bar = $item.find('.upload-progress');
    var $line = $item.find('.upload-line');
    $item.removeClass('waiting').addClass('sending');
    $line.text('Sending…');

    var form = new FormData();
    form.append('upload-file', job.file);
    if (job.converted) form.append('upload-converted', '1');

    $.ajax({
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
            $line.text('Sending… ' + pct + '%');
          }, false);
          xhr.upload.addEventListener('load', function () {
            $bar.val(100);
            $line.text(job.converted ? 'Stored; converting…' : 'Storing…');
          }, false);
        }
        return xhr;
      }
    }).done(function (answer) {
      $bar.val(100);
      finish($item, $line, answer, /^Error: /.test(answer) ? 'failed' : 'ok');
    }).fail(function (xhr) {
      var text;
      if (xhr.status === 0) {
        text = 'Error: (the e-reader could not be reached; check that it is on and on the same network, then try again)';
      } else {
        text = 'Error: (the e-reader answered ' + xhr.status + ' ' + (xhr.statusText || '') + ')';
      }
      finish($item, $line, text, 'failed');
    }).always(done);
  }

  function finish($item, $line, text, outcome) {
    $item.removeClass('sending').addClass('done ' + outcome);
    $line.text(text);
  }

  $(setup);
})();
