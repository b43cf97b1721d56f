# The longest of the tests that GoogleTest lists when the tests run, with their rough seconds:
# ctest starts the dearest tests first (their COST, or the times of the build folder's last run
# when it has them), so that in a fresh build folder, as on the CI machine, none of them is left
# running alone at the end. Read by ctest after the tests are listed (app/CMakeLists.txt); a
# name that no longer names a test is passed over.
set_tests_properties(PageInWindow.AFirstHourFromAFreshDataFolderWithTheMouseAndKeyboard PROPERTIES COST 85)
set_tests_properties(HeadlessPromoFacecam.WithoutAFaceOrWithAChangedModelTheClipKeepsTheWholePicture PROPERTIES COST 75)
set_tests_properties(HeadlessPromoProcess.RecordingsAsUsersHaveThemAreRenderedAsTheyPlay PROPERTIES COST 70)
set_tests_properties(PageInWindow.AddsAVideoFromAFreshDataFolderAndShowsItsWorkThroughThePage PROPERTIES COST 65)
set_tests_properties(PageInWindow.EveryPageWorksInAnEightHundredBySixHundredWindow PROPERTIES COST 60)
set_tests_properties(LocalAnalysis.FullAnalysisWithTheConfiguredLanguageModel PROPERTIES COST 45)
set_tests_properties(KillAtRandomPoints.ResumedJobMatchesAnUninterruptedOne PROPERTIES COST 40)
set_tests_properties(HeadlessPromoFacecam.AFacecamInTheCornerGetsAFacecamLayoutWithTheFace PROPERTIES COST 36)
set_tests_properties(PageInWindow.LongNamesAndFilesOfTheWrongKindLeaveTheSmallWindowWorking PROPERTIES COST 33)
set_tests_properties(HeadlessPromoProcess.AnalysesAFreshVideoWithoutALanguageModelAndRendersItsClips PROPERTIES COST 31)
set_tests_properties(LocalAnalysis.TheModelsScoresOrderTheClips PROPERTIES COST 25)
set_tests_properties(FacecamClipRender.TheRenderedClipShowsTheFoundFaceInItsFacecamFrame PROPERTIES COST 21)
set_tests_properties(RelinkedProjectAnalysis.ContinueReusesEveryFinishedNodeAndANewAnalysisStartsAfresh PROPERTIES COST 21)
set_tests_properties(LlmClientTest.ASilentServerEndsAtTheTimeout PROPERTIES COST 20)
set_tests_properties(PageInWindow.ChoosesTheUsersOwnServersAndModelFilesInTheSettings PROPERTIES COST 18)
set_tests_properties(LocalAnalysis.FullAnalysisPublishesThePriorityClipsFirst PROPERTIES COST 18)
set_tests_properties(PageInWindow.ShowsPlaysAndExportsTheHighlightsOfAStoredProject PROPERTIES COST 18)
