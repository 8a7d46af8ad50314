// The "On this page" list of a pkgdown page: Toc.init({$nav, $scope}) as
// pkgdown.js calls it, written here so that the site needs no script from a
// CDN.  Headings of the top level found in $scope become the list's items and
// the next level their sub-lists; a heading marked data-toc-skip, or one
// without an id of its own or of its enclosing section, is left out.
(function ($) {
  "use strict";

  function anchorOf(heading) {
    var $h = $(heading);
    return $h.attr("id") || $h.closest(".section, section").attr("id") || "";
  }

  function textOf(heading) {
    var $copy = $(heading).clone();
    $copy.find(".anchor, .header-section-number").remove();
    return $.trim($copy.text());
  }

  function item(heading) {
    var $a = $("<a class='nav-link'></a>")
      .attr("href", "#" + anchorOf(heading))
      .text(textOf(heading));
    return $("<li class='nav-item'></li>").append($a);
  }

  window.Toc = {
    init: function (options) {
      var $nav = options.$nav;
      if (!$nav || !$nav.length) return;
      var $headings = options.$scope.filter(function () {
        return !$(this).is("[data-toc-skip]") && anchorOf(this) !== "";
      });
      if (!$headings.length) return;

      var levels = $headings.map(function () {
        return parseInt(this.tagName.substring(1), 10);
      }).get();
      var top = Math.min.apply(null, levels);

      var $list = $("<ul class='nav navbar-nav'></ul>");
      var $current = null;
      $headings.each(function (k) {
        if (levels[k] === top) {
          $current = item(this);
          $list.append($current);
        } else if (levels[k] === top + 1 && $current) {
          var $sub = $current.children("ul");
          if (!$sub.length) {
            $sub = $("<ul class='nav navbar-nav'></ul>");
            $current.append($sub);
          }
          $sub.append(item(this));
        }
      });
      $nav.append($list);
    }
  };
})(jQuery);
