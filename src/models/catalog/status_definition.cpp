/*
 * Maps status definitions to JSON and builds the list of built-in ones. Two local helpers fill in
 * what a family of statuses shares: pipeline makes those bound to destinations, derived those
 * computed from a condition on the asset's metadata. The few expressions that belong to a single
 * status are set on the row just after it is appended.
 */
#include "models/catalog/status_definition.h"

#include "lib/json/record.h"

namespace quillet::models {

QUILLET_JSON_RECORD_DEFINE(StatusDefinition,
    field<&Self::name>("name"),
    field<&Self::title>("title"),
    field<&Self::marker_group>("markerGroup"),
    field<&Self::subject_type>("subjectType"),
    field<&Self::icon>("icon"),
    field<&Self::color>("color"),
    field<&Self::is_system>("isSystem"),
    field<&Self::is_computed>("isComputed"),
    field<&Self::auto_binding>("autoBinding"),
    field<&Self::condition>("condition"),
    field<&Self::subject_expr>("subjectExpr"),
    field<&Self::display_text>("displayText"),
    field<&Self::hidden>("hidden"),
    field<&Self::position>("position"));

std::vector<StatusDefinition> system_status_definitions() {
  // One flag sets both is_computed and auto_binding, so in this family the two always agree. No
  // condition is set here.
  auto pipeline = [](const char* name, const char* title, const char* icon, const char* color,
                     bool computed, bool hidden, std::int32_t position) {
    StatusDefinition d;
    d.name = name;
    d.title = title;
    d.marker_group = "submit";
    d.subject_type = "destinations";
    d.icon = icon;
    d.color = color;
    d.is_system = true;
    d.is_computed = computed;
    d.auto_binding = computed;
    d.hidden = hidden;
    d.position = position;
    return d;
  };
  // These have no marker group or subject type and stay visible. They share one colour and
  // position 2, which is higher than that of any pipeline status.
  auto derived = [](const char* name, const char* title, const char* icon, const char* condition) {
    StatusDefinition d;
    d.name = name;
    d.title = title;
    d.icon = icon;
    d.color = "#333333";
    d.is_system = true;
    d.is_computed = true;
    d.auto_binding = true;
    d.condition = condition;
    d.position = 2;
    return d;
  };
  std::vector<StatusDefinition> out;
  // The only hidden row, and the only one at position 0.
  out.push_back(pipeline("not-uploaded", "Not uploaded", "fa-circle-o", "#777777", true, true, 0));
  out.push_back(pipeline("upload-await", "Upload planned", "fa-clock-o", "#4D7AFF", true, false, 1));
  // back() is the row pushed just above, so this must run before the next push_back. The
  // expression selects processes whose status is "awaiting" and that have a destination name, and
  // yields that name as the subject.
  out.back().subject_expr =
      "processes[{$.status = \"awaiting\"}&{$.description.meta.destinationName}]"
      ".description.meta.destinationName";
  // This row and the next three are not computed. Their names are the ones stock_upload_kind
  // recognises, so a rename has to be made in both places.
  out.push_back(pipeline("upload", "Uploaded", "fa-cloud-upload", "#4D7AFF", false, false, 1));
  out.push_back(pipeline("submit", "Submitted", "fa-cloud-upload", "#0ca719", false, false, 1));
  out.push_back(pipeline("accept", "Accepted", "fa-check", "#0ca719", false, false, 1));
  out.push_back(pipeline("reject", "Rejected", "fa-close", "#d20009", false, false, 1));
  out.push_back(derived("release", "Release", "fa-male", "{len(meta.releases) > 0}"));
  // Shows the number of releases, the same length the condition tests against zero.
  out.back().display_text = "len(meta.releases)";
  out.push_back(derived("editorial", "Editorial", "fa-book", "{meta.editorial}"));
  out.push_back(derived("aiGenerated", "AI Generated", "ri-robot-2-line", "{meta.aiGenerated}"));
  return out;
}

}  // namespace quillet::models
