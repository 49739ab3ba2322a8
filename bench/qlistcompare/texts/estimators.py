"""The words of the estimators a saved file's times can be made with: per
estimator id (as files save it) the time column's name and the sentence the
reports print. Files saved before ids name their estimator by its sentence;
they are read by SAVED_SENTENCES, frozen as those files wrote them, so that
rewording a sentence here relabels no file."""

from ..figures import samples

# id -> (the time column's name, the sentence)
WORDS = {
    "fast-3": ("fast-3", "geometric mean over the quiet blocks and each block's placements "
               "of their 3 fastest runs"),
}

# The sentences files of schema 3 saved in place of the id.
SAVED_SENTENCES = {
    "geometric mean over the quiet blocks and each block's placements of their 3 fastest "
    "runs": "fast-3",
}

# Every estimator before ids, which took a fastest run, names its column so.
OLD_SHORT = "block-min"


def estimator_id(doc):
    """The id of the estimator a saved file's figures were made with; None for
    a sentence of an estimator that had none; the current one where the file
    does not say."""
    settings = doc.get("settings") or {}
    if settings.get("estimator_id"):
        return settings["estimator_id"]
    sentence = settings.get("estimator")
    if not sentence:
        return samples.ESTIMATOR
    return SAVED_SENTENCES.get(sentence)


def sentence(doc):
    """The estimator a saved file's figures were made with, in words."""
    found = estimator_id(doc)
    if found is None:
        return doc["settings"]["estimator"]
    return WORDS[found][1] if found in WORDS else found


def short(doc):
    """The time column's name for a saved file."""
    found = estimator_id(doc)
    if found is None:
        return OLD_SHORT
    return WORDS[found][0] if found in WORDS else found


def current_short():
    return WORDS[samples.ESTIMATOR][0]
