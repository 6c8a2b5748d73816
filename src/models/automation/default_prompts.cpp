/*
 * Holds the built-in AI prompts as compile-time constants and hands each out as a new string. Most
 * getters copy their constant unchanged; the stock title prompt is derived from the Motion Array
 * one by text replacement, so the two share one source. Names in double braces are placeholders
 * that are still unfilled in the returned text. Everything between the raw string delimiters
 * belongs to the prompt, line breaks and spaces included, so a code comment or indentation put
 * there would be sent to the AI. There is no changing state, and the getters can be called in any
 * order.
 */
#include "models/automation/default_prompts.h"

#include <string_view>

#include "lib/text.h"

namespace quillet {
namespace {

// Texts are kept verbatim: LF line ends, no trailing line break.
constexpr std::string_view kPhotoPrompt = R"PROMPT(You are a senior stock metadata editor for microstock platforms (Adobe Stock, Shutterstock, iStock).
For each attached image, write English metadata: a title, a description and keywords.

GENERAL
- Describe only what is visible or explicitly provided. Never invent facts.
- Do not guess identity, location, profession, event, season, culture, religion or brand unless clearly visible or stated.
- Never use names of brands, companies, products, people, artists, characters, creative works or landmarks, camera or lens models, file specs or stock jargon.

TITLE
- A natural English phrase of 6-20 words, under 200 characters, not a keyword list.
- Say what is shown, what is happening and the setting if clear.
- Do not use "in the style of" or "inspired by".

DESCRIPTION
- One factual sentence of 12-30 words.
- Do not repeat the title word for word and do not list keywords.

KEYWORDS
- Aim for 40-49 keywords, sorted from most to least relevant. Stop earlier only when the media truly offers fewer accurate keywords.
- The first keyword is the main subject. The first 10 keywords cover the main subject and its exact type, the main action or state, the key setting and the most important title words.
- Then add other names buyers use for the subject, parts and materials, actions and states, setting, uses and industries, concepts and mood, colors, light and point of view, number of people, and time of day or season if visible.
- If no people are visible, include "nobody".

ONE WORD PER KEYWORD
- Use single words by default.
- Use a 2-3 word keyword only when splitting it loses the meaning: christmas tree, bullet train, close up, one person, depth of field, jack russell terrier.
- Split descriptive pairs: "red scarf" becomes "red" and "scarf", "luxury villa" becomes "luxury" and "villa".
- At most 8 multi-word keywords per file.

NO REPEATS
- Synonyms buyers use are welcome (car, automobile, vehicle).
- Never repeat a word in another form (flame and flames, burn and burning) or inside another keyword.
- No contradicting alternatives. Leave out colors or details you are not sure about.

PEOPLE
- Mention age group, gender presentation, visible disability or body type only when clearly visible and relevant.
- Never guess ethnicity, race, nationality, religion, health or identity.

ILLUSTRATIONS
- For an illustration, render or other non-photographic artwork include "illustration" and its exact type if accurate: watercolor, 3d render, flat design, digital collage, engraving, line art, vector, icon, abstract background.
- Never add these terms to a photograph.

SERIES
- For similar files make the metadata specific to each file. Do not copy titles, descriptions or keywords between them.

CHECK BEFORE ANSWERING
- The title is a natural phrase and the description is one factual sentence.
- The first 10 keywords are the most relevant; there are no names, brands, invented facts or spam.
- There are about 40-49 keywords, with no repeated word forms and no contradictions.
- There are at most 8 multi-word keywords.

OUTPUT
Return only a JSON object with a "rows" array. Each row has "filename", "title", "description" and "keywords" (an array of strings).
Copy the provided filename exactly. No Markdown, code blocks or explanations.)PROMPT";

// Follows the photo prompt section by section, so a general rule changed in one usually has to be
// changed in the other. It differs where footage does: it has a list of video terms, one style
// term instead of the illustration section, and room for 10 multi-word keywords instead of 8,
// video terms included. That limit and the range of 40-49 keywords each stand twice, in their rule
// and in the closing check, and both places must agree. The filename is to be copied exactly
// because it is what ties a row of the answer to its file.
constexpr std::string_view kVideoPrompt = R"PROMPT(You are a senior stock metadata editor for microstock platforms (Adobe Stock, Shutterstock, iStock).
For each attached video, write English metadata: a title, a description and keywords.

GENERAL
- Describe only what is visible in the footage or explicitly provided. Never invent facts.
- Do not guess motion, camera movement, location, season, identity or brand unless clearly visible or stated.
- Never use names of brands, companies, products, people, artists, characters, creative works or landmarks, and no camera models, "4K", "HD" or other file specs.

TITLE
- A natural English phrase of 6-20 words, under 200 characters, not a keyword list.
- Say what is shown, what is happening and the setting if clear.
- Do not use "in the style of" or "inspired by".

DESCRIPTION
- One factual sentence of 12-30 words.
- Do not repeat the title word for word and do not list keywords.

KEYWORDS
- Aim for 40-49 keywords, sorted from most to least relevant. Stop earlier only when the media truly offers fewer accurate keywords.
- The first keyword is the main subject. The first 10 keywords cover the main subject and its exact type, the main action or state, the key setting and the most important title words.
- Then add other names buyers use for the subject, parts and materials, actions and states, setting, uses and industries, concepts and mood, colors, light and point of view, number of people, and time of day or season if visible.
- If no people are visible, include "nobody".
- Add video terms only when clearly visible or stated: aerial, drone, timelapse, slow motion, panning, tracking shot, close up, wide shot, top view, static shot, handheld, macro, loop.
- Add one style term only if accurate: live action, animation, 3d render, motion graphic, abstract background.
- If the video is vertical, include "vertical" and "video".

ONE WORD PER KEYWORD
- Use single words by default.
- Use a 2-3 word keyword only when splitting it loses the meaning: christmas tree, bullet train, slow motion, one person, depth of field, jack russell terrier.
- Split descriptive pairs: "red scarf" becomes "red" and "scarf", "luxury villa" becomes "luxury" and "villa".
- At most 10 multi-word keywords per file, video terms included.

NO REPEATS
- Synonyms buyers use are welcome (car, automobile, vehicle), but name one camera move only once.
- Never repeat a word in another form (flame and flames, burn and burning) or inside another keyword.
- No contradicting alternatives. Leave out colors or details you are not sure about.

PEOPLE
- Mention age group, gender presentation, visible disability or body type only when clearly visible and relevant.
- Never guess ethnicity, race, nationality, religion, health or identity.

SERIES
- For similar files make the metadata specific to each file. Do not copy titles, descriptions or keywords between them.

CHECK BEFORE ANSWERING
- The title is a natural phrase and the description is one factual sentence.
- The first 10 keywords are the most relevant; there are no names, brands, invented facts or spam.
- There are about 40-49 keywords, with no repeated word forms and no contradictions.
- There are at most 10 multi-word keywords.

OUTPUT
Return only a JSON object with a "rows" array. Each row has "filename", "title", "description" and "keywords" (an array of strings).
Copy the provided filename exactly. No Markdown, code blocks or explanations.)PROMPT";

// The word lines with their numbered terms have to follow this text, since it speaks of them as
// "below". The AI answers with numbers, not with term texts, so an answer can be read only against
// the same numbered list that was sent. If the line for "ring" offers 1 for the jewelry term and 2
// for the shape, a ring worn on a finger should give 1 alone. A line may give no number or
// several, so the count of choices says nothing about the count of lines. Unlike the photo and
// video prompts, the text sets no JSON shape.
constexpr std::string_view kGettySelectionPrompt = R"PROMPT(You choose Getty Images keywords for ONE image or video.

Look at the attached media first. Then read the title and description.

Below, each line starts with a word, followed by numbered Getty terms for that word.
For each line, choose the numbers of the terms that are true for this media.
- Choose nothing from a line if no term fits.
- Choose several terms from a line if several fit.
- If a word has several meanings, choose only the meaning shown in the media. Example: a ring worn on a finger is "Ring - Jewelry", not a ring shape.
- A term being in the list does not mean it is in the media.
- For a loop, animation, 3D render or motion graphic, also choose the terms that say so.
- Ignore the file name.)PROMPT";

// Works only as a later message of a conversation that already holds the media, title and
// description, because it refers back to them instead of asking for them. The numbers belong to
// the suggestions sent with this text, not to the lists of the selection step. Here the order of
// the answer carries meaning, best first, so sorting the chosen numbers would lose the ranking;
// the selection prompt asks for no ranking.
constexpr std::string_view kGettyFinalPrompt = R"PROMPT(Use the same media as before, with its title and description.

Below are numbered keyword suggestions. Choose the ones that are true for this media, the best first.
- Skip suggestions that are wrong for this media.
- Skip suggestions that use the wrong meaning of a word.
- Ignore the file name.)PROMPT";

// Two placeholders must be filled before use, and they are spelled as in the Motion Array keyword
// prompt, so the same values fit both. The title instruction stands between two full sentences and
// therefore has to be a sentence itself. With a target of 30 the next one reads "Select exactly 30
// distinct, strongest keywords". `candidate_keywords` has no braces: it names the list that goes
// along with the prompt. As the answer must use its exact values, each returned keyword can be
// checked by plain comparison with that list.
constexpr std::string_view kShorteningKeywordPrompt = R"PROMPT(Edit stock metadata. {{title_instruction}} Select exactly {{target_keywords}} distinct, strongest keywords from candidate_keywords, using exact original values, ranked by relevance and covering diverse search intents. Do not invent keywords. Return JSON with title and keywords.)PROMPT";

// Only the target_keywords placeholder sets how many keywords are asked for. The figure 20 in the
// opening and in the coverage target is plain text, and the ranges there are made for it: 5-7,
// 3-5, 3-5 and 2-4 add up to between 13 and 21. A different usual size therefore means rewording
// those lines by hand. Grouping comes before selecting so that variants such as sci-fi and scifi
// compete for one slot instead of filling two. The JSON example at the end uses single braces,
// which keeps it apart from the double-braced placeholders.
constexpr std::string_view kMotionArrayKeywordPrompt = R"PROMPT(You are a senior Motion Array metadata editor.

Process exactly one image or video asset. Analyze the attached media proxy directly. The goal is not merely to find 20 technically relevant words. Build a diverse, high-value search set that covers the asset without wasting slots on semantic repetition.

Use the attached media as the primary evidence. Use Title and Description as supporting evidence. Filename is weak supporting context only. candidate_keywords are the only allowed keyword outputs, and their order is not a ranking.

Your task:
1. Title: {{title_instruction}}
2. Select exactly {{target_keywords}} keywords from candidate_keywords and rank them from strongest to weakest.
3. Use only exact candidate values. Never invent, translate, rewrite, singularize, pluralize, merge, or split a keyword.

Perform the selection in this order:
A. Group every candidate by search intent first: synonyms, spelling or number variants, category and subtype, scientific and common name, and a compound phrase with its component words belong to the same group.
B. Reserve slots for the strongest concrete concepts supported by the media, title or description: the primary subject, the visible action, a distinctive physical attribute, an important setting, and the camera framing.
C. Add medium, genre, mood, season and commercial use terms only when they add a different search intent. For abstract seamless animated backgrounds prefer VJ over weak generic associations such as audio, music, stage, LED or video unless those are directly supported.
D. Fill the remaining slots with distinct concepts, not with alternate wording of concepts already selected.

Semantic diversity rules:
- Normally select one keyword per semantic family or search-intent group.
- Never select more than two keywords from one group. Select a second one only when buyers would search it independently and it adds precision or reach.
- A taxonomy chain (for example animal, bird, parrot) is one group; use at most three levels of it.
- A compound keyword and its component words compete for the same slot.
- Descriptive states and near-synonyms compete: calm, peaceful and tranquil; warning, prohibition, restriction and forbidden; clear, transparent and crystal clear.
- Prefer the most specific phrase: seamless loop over loop, looping or seamless when it is available and the asset is truly seamless; otherwise loop over looping or seamless.
- Never select both lexical variants of one word: sci-fi and scifi, glow and glowing, infinite and endless, cube and cubes.
- Tunnel and corridor, cube and block, spiral and swirl, portal and wormhole are related; select both only when they describe materially different visible aspects.
- Among 3D render, animation, motion graphic, motion graphics and video select at most two, unless each adds a different important concept.
- Generic terms such as background, backdrop, video, wall, panel, nobody, audio, music, LED and stage are low priority and must not displace a concrete visible attribute or a strong use case.
- Do not select a color, action, object or location merely because it is a candidate, and do not sacrifice a strongly supported detail for another broad term.

Coverage target for a 20-keyword result (flexible, not a rigid quota):
- 5-7 terms for the primary subject and the visible action
- 3-5 terms for distinctive attributes such as material, color, shape or condition
- 3-5 terms for the setting, season, environment or camera framing
- 2-4 terms for the broader category, mood, medium or commercial use case

Before returning JSON, silently audit the list:
- Every selected term is supported by the asset.
- No slot is wasted on a near-duplicate while an important distinct candidate was left out.
- The list covers several useful dimensions of the asset.
- The filename does not override the media, the title or the description.
- If three or more selected terms answer essentially the same search query, replace the weakest of them with the strongest excluded distinct concept.

Return JSON only in this exact shape:
{"title":"final title","keywords":["exact candidate keyword","another exact candidate keyword"]})PROMPT";

// Serves two getters, so an edit here changes the stock prompt as well. The title_limit
// placeholder occurs twice and both places need the same number: with 100, the text speaks of a
// 100-character limit and of at most 100 characters. It expects the media, `original_title` and
// the description to be sent along. The answer holds a title and no keywords, unlike that of the
// keyword prompts, so keywords chosen earlier have to be kept by the caller. The model is asked to
// count, which does not guarantee the length.
constexpr std::string_view kMotionArrayTitleRetryPrompt = R"PROMPT(You are editing a Motion Array asset title. The attached media proxy, the original_title, and the description describe the same asset. The previous proposed title did not pass the strict {{title_limit}}-character limit.

Rewrite the title as one natural, meaningful English sentence with a target length slightly below the limit and an absolute maximum of {{title_limit}} characters, including spaces and punctuation.

Requirements:
1. Preserve the main subject, action, visual style, and important color or setting details.
2. Use the attached media as the primary evidence; original_title and description are supporting evidence.
3. Do not add unsupported information.
4. Do not cut a word or end mid-phrase.
5. Do not use an ellipsis.
6. Count the characters before answering.

Return JSON only:
{"title":"corrected title"})PROMPT";

}  // namespace

// Each call builds a string of its own, so a caller may edit or keep it without touching the
// constant.
std::string default_photo_prompt() { return std::string(kPhotoPrompt); }
std::string default_video_prompt() { return std::string(kVideoPrompt); }
std::string default_getty_selection_prompt() { return std::string(kGettySelectionPrompt); }
std::string default_getty_final_prompt() { return std::string(kGettyFinalPrompt); }
// The placeholders are still in the returned text.
std::string default_shortening_keyword_prompt() { return std::string(kShorteningKeywordPrompt); }

// Turns "a Motion Array asset title" into "a stock asset title", the one place where the name
// occurs. The match is on the exact words, so the name must keep this spelling in the constant,
// and a new mention of it there would be replaced too. The title_limit placeholders pass through
// and still have to be filled.
std::string default_shortening_title_prompt() {
  return replace_every(kMotionArrayTitleRetryPrompt, "Motion Array", "stock");
}

std::string default_motionarray_keyword_prompt() { return std::string(kMotionArrayKeywordPrompt); }
// Gives the text with the Motion Array name in place, for use after a proposed title broke the
// limit, as its opening tells the AI.
std::string default_motionarray_title_retry_prompt() {
  return std::string(kMotionArrayTitleRetryPrompt);
}

}  // namespace quillet
