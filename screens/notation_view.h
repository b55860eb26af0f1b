#pragma once
// NotationView: the grand staff of the Advanced screen. The detected note is drawn as a whole note
// with its sharp or flat sign, its ledger lines and an "8va" or "8vb" mark when it lies above or
// below the range the staff shows. At most one note shows at a time; the screen clears the staff
// half a second after an invalid result.
//
// Positions are in iPhone points; on iPad every position is doubled and each picture keeps its size.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dudir/catalogue_records.h"
#include "platform/ui/image_view.h"
#include "platform/ui/view.h"

class DataModel;
class FrequencyAndPitch;

class NotationView : public ui::View {
  public:
    explicit NotationView(const ui::Rect& frame);
    const char* className() const override { return "NotationView"; }

    // Draws one note: a letter as the pitch table spells it (A, Bb, B, C, C#, D, Eb, E, F, F#, G, Ab)
    // and a scientific octave (rising at C).
    void addNoteForPitch(const std::string& pitch, int octave);
    // Replaces the ledger lines for a letter and octave (the position argument is not used: the
    // lines sit at fixed places).
    void addLedgerLinesforPitch(const std::string& pitch, int octave, int yPos);
    void removeAllNotes();
    // Whether removeAllNotes() would change nothing: no note, accidental, octave mark or ledger line shown.
    bool notesCleared() const;

    // The vertical position (top edge of the note picture, iPhone points) for a note name with
    // octave ("C#4"); none for a key the table lacks.
    std::optional<int> positionForKey(const std::string& key) const;

    // Where the choices and note spellings come from (the shared ones unless set; tests give their own).
    void setDataModel(DataModel* model) { model_ = model; }
    void setNoteTable(FrequencyAndPitch* table) { noteTable_ = table; }

    std::shared_ptr<ui::ImageView> bgImage;
    std::shared_ptr<ui::ImageView> noteImageView, sharpImageView, flatImageView, octaveUpImageView;
    std::vector<std::shared_ptr<ui::ImageView>> ledgerLinesArray;
    // Note name with octave -> top edge of the note picture (iPhone points).
    std::map<std::string, int> notePositions;
    std::optional<UserChoices> userChoices;
    std::optional<ViewInstrumentTuning> vwInstTune;

  private:
    void doInit();
    void addBackground();
    void setUpNotePositionsY();
    // A picture at an origin given in iPhone points (doubled on iPad), at the picture's size.
    std::shared_ptr<ui::ImageView> placed(const std::string& base, double x, double y) const;

    DataModel& model();
    FrequencyAndPitch& noteTable();
    DataModel* model_ = nullptr;
    FrequencyAndPitch* noteTable_ = nullptr;
    bool pad_ = false;
};
