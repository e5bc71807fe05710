/*
 * Formats numbers and builds SVG fragments as strings for the long-run reports. Fixed writes every
 * coordinate and size the element functions emit. SvgText passes its text through SvgEscape, and
 * Ladder picks round axis values. No state is kept between calls.
 */
#include "support/render.h"

#include <stdio.h>

#include <cmath>

namespace testsupport {

std::string Fixed(double v, int digits) {
  // NaN is caught before snprintf, which would print "nan".
  if (std::isnan(v)) return "n/a";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

double Ladder(double v, bool up) {
  // For example, with v = 37 the decade is 10. Going up tries 10, 20 and 50, and returns 50. Going
  // down tries 100, 50 and 20, and returns 20. With v = 19.99, 20 passes the 0.999 tolerance and
  // is returned going up.
  const double decade = std::pow(10, std::floor(std::log10(v)));
  const double steps[] = {1, 2, 5, 10};
  if (up) {
    for (double m : steps) {
      if (decade * m >= v * 0.999) return decade * m;
    }
    return decade * 10;
  }
  for (int i = 3; i >= 0; i--) {
    if (decade * steps[i] <= v * 1.001) return decade * steps[i];
  }
  return decade;
}

std::string PicturePath(const std::string& report) {
  // "run.md" becomes "run.svg", while "run.txt" becomes "run.txt.svg".
  const std::string stem = report.ends_with(".md") ? report.substr(0, report.size() - 3) : report;
  return stem + ".svg";
}

std::string SvgHead(double width, double height, int digits, std::string_view defs) {
  const std::string w = Fixed(width, digits), h = Fixed(height, digits);
  // Width and height are reused as the viewBox, so user coordinates match the drawn size. The
  // white rectangle follows defs, so it lies under all later elements.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w +
         " " + h + "\" font-family=\"sans-serif\" font-size=\"12\">\n" + std::string(defs) +
         "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
}

std::string SvgEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string SvgLine(double x1, double y1, double x2, double y2, std::string_view attrs) {
  return "<line x1=\"" + Fixed(x1) + "\" y1=\"" + Fixed(y1) + "\" x2=\"" + Fixed(x2) + "\" y2=\"" + Fixed(y2) + "\" " +
         std::string(attrs) + "/>\n";
}

std::string SvgRect(double x, double y, double width, double height, std::string_view attrs) {
  return "<rect x=\"" + Fixed(x) + "\" y=\"" + Fixed(y) + "\" width=\"" + Fixed(width) + "\" height=\"" +
         Fixed(height) + "\" " + std::string(attrs) + "/>\n";
}

std::string SvgText(double x, double y, std::string_view anchor, std::string_view text, std::string_view attrs) {
  return "<text x=\"" + Fixed(x) + "\" y=\"" + Fixed(y) + "\" text-anchor=\"" + std::string(anchor) + "\"" +
         (attrs.empty() ? "" : " ") + std::string(attrs) + ">" + SvgEscape(text) + "</text>\n";
}

}  // namespace testsupport
