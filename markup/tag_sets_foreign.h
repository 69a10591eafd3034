// The name adjustments of SVG and MathML content: mixed-case SVG tag and
// attribute names, the one MathML attribute, and the namespaced attributes.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

namespace markup {

namespace ns {
inline constexpr std::string_view kSvg = "svg";
inline constexpr std::string_view kMath = "math";
}  // namespace ns

namespace foreign {

struct Rename {
  std::string_view from;
  std::string_view to;
};

// Sorted by `from` for binary search.
inline constexpr Rename kSvgTags[] = {
    {"altglyph", "altGlyph"},
    {"altglyphdef", "altGlyphDef"},
    {"altglyphitem", "altGlyphItem"},
    {"animatecolor", "animateColor"},
    {"animatemotion", "animateMotion"},
    {"animatetransform", "animateTransform"},
    {"clippath", "clipPath"},
    {"feblend", "feBlend"},
    {"fecolormatrix", "feColorMatrix"},
    {"fecomponenttransfer", "feComponentTransfer"},
    {"fecomposite", "feComposite"},
    {"feconvolvematrix", "feConvolveMatrix"},
    {"fediffuselighting", "feDiffuseLighting"},
    {"fedisplacementmap", "feDisplacementMap"},
    {"fedistantlight", "feDistantLight"},
    {"fedropshadow", "feDropShadow"},
    {"feflood", "feFlood"},
    {"fefunca", "feFuncA"},
    {"fefuncb", "feFuncB"},
    {"fefuncg", "feFuncG"},
    {"fefuncr", "feFuncR"},
    {"fegaussianblur", "feGaussianBlur"},
    {"feimage", "feImage"},
    {"femerge", "feMerge"},
    {"femergenode", "feMergeNode"},
    {"femorphology", "feMorphology"},
    {"feoffset", "feOffset"},
    {"fepointlight", "fePointLight"},
    {"fespecularlighting", "feSpecularLighting"},
    {"fespotlight", "feSpotLight"},
    {"fetile", "feTile"},
    {"feturbulence", "feTurbulence"},
    {"foreignobject", "foreignObject"},
    {"glyphref", "glyphRef"},
    {"lineargradient", "linearGradient"},
    {"radialgradient", "radialGradient"},
    {"textpath", "textPath"},
};

inline constexpr Rename kSvgAttrs[] = {
    {"attributename", "attributeName"},
    {"attributetype", "attributeType"},
    {"basefrequency", "baseFrequency"},
    {"baseprofile", "baseProfile"},
    {"calcmode", "calcMode"},
    {"clippathunits", "clipPathUnits"},
    {"diffuseconstant", "diffuseConstant"},
    {"edgemode", "edgeMode"},
    {"filterunits", "filterUnits"},
    {"glyphref", "glyphRef"},
    {"gradienttransform", "gradientTransform"},
    {"gradientunits", "gradientUnits"},
    {"kernelmatrix", "kernelMatrix"},
    {"kernelunitlength", "kernelUnitLength"},
    {"keypoints", "keyPoints"},
    {"keysplines", "keySplines"},
    {"keytimes", "keyTimes"},
    {"lengthadjust", "lengthAdjust"},
    {"limitingconeangle", "limitingConeAngle"},
    {"markerheight", "markerHeight"},
    {"markerunits", "markerUnits"},
    {"markerwidth", "markerWidth"},
    {"maskcontentunits", "maskContentUnits"},
    {"maskunits", "maskUnits"},
    {"numoctaves", "numOctaves"},
    {"pathlength", "pathLength"},
    {"patterncontentunits", "patternContentUnits"},
    {"patterntransform", "patternTransform"},
    {"patternunits", "patternUnits"},
    {"pointsatx", "pointsAtX"},
    {"pointsaty", "pointsAtY"},
    {"pointsatz", "pointsAtZ"},
    {"preservealpha", "preserveAlpha"},
    {"preserveaspectratio", "preserveAspectRatio"},
    {"primitiveunits", "primitiveUnits"},
    {"refx", "refX"},
    {"refy", "refY"},
    {"repeatcount", "repeatCount"},
    {"repeatdur", "repeatDur"},
    {"requiredextensions", "requiredExtensions"},
    {"requiredfeatures", "requiredFeatures"},
    {"specularconstant", "specularConstant"},
    {"specularexponent", "specularExponent"},
    {"spreadmethod", "spreadMethod"},
    {"startoffset", "startOffset"},
    {"stddeviation", "stdDeviation"},
    {"stitchtiles", "stitchTiles"},
    {"surfacescale", "surfaceScale"},
    {"systemlanguage", "systemLanguage"},
    {"tablevalues", "tableValues"},
    {"targetx", "targetX"},
    {"targety", "targetY"},
    {"textlength", "textLength"},
    {"viewbox", "viewBox"},
    {"viewtarget", "viewTarget"},
    {"xchannelselector", "xChannelSelector"},
    {"ychannelselector", "yChannelSelector"},
    {"zoomandpan", "zoomAndPan"},
};

template <std::size_t N>
constexpr std::string_view find(const Rename (&table)[N], std::string_view name) {
  const Rename* it = std::lower_bound(std::begin(table), std::end(table), name,
                                      [](const Rename& r, std::string_view n) { return r.from < n; });
  return it != std::end(table) && it->from == name ? it->to : std::string_view{};
}

// The mixed-case form of a lower-cased SVG tag name; empty when it has none.
constexpr std::string_view svgTagName(std::string_view name) { return find(kSvgTags, name); }

struct Adjusted {
  std::string_view ns;
  std::string_view key;  // empty: keep the name as written
};

// The adjusted namespace and key of an attribute of an SVG element (svg) or a
// MathML element (!svg). A bare xmlns keeps an empty namespace: the writer
// puts "namespace:" before the key, and the attribute must come out as
// written.
constexpr Adjusted attribute(std::string_view key, bool svg) {
  if (key.size() > 4 && key[0] == 'x') {
    if (key.substr(0, 6) == "xlink:") {
      // The keys are the table's own literals, never views of the input,
      // which does not outlive the parse.
      constexpr std::string_view kXlink[] = {"actuate", "arcrole", "href", "role", "show", "title", "type"};
      std::string_view local = key.substr(6);
      for (std::string_view k : kXlink) {
        if (local == k) return {"xlink", k};
      }
    } else if (key == "xml:lang") {
      return {"xml", "lang"};
    } else if (key == "xml:space") {
      return {"xml", "space"};
    } else if (key == "xmlns:xlink") {
      return {"xmlns", "xlink"};
    }
  }
  if (svg) return {{}, find(kSvgAttrs, key)};
  if (key == "definitionurl") return {{}, "definitionURL"};
  return {};
}

}  // namespace foreign
}  // namespace markup
